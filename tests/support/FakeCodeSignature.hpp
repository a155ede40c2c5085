#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/CodeSignature.hpp"

namespace talvo::test {

// Code signing with scripted outcomes: each path is given its signing
// information, whether it is valid, and the requirement texts it satisfies.
// A path without an entry has no code. Every call is recorded.
class FakeCodeSignature : public CodeSignature {
public:
    struct Code {
        SigningInformation information;
        bool valid = true;
        std::vector<std::string> satisfies;
    };

    struct ValidityCall {
        std::filesystem::path code;
        std::uint32_t flags = 0;
        std::optional<std::string> requirement;
    };

    std::filesystem::path self = "/fake/Talvo IP.app/Contents/MacOS/Talvo IP";
    std::map<std::filesystem::path, Code> codes;

    mutable std::vector<ValidityCall> validityCalls;
    mutable std::vector<std::filesystem::path> informationCalls;

    std::filesystem::path ownCode() const override { return self; }
    void checkValidity(const std::filesystem::path& code, std::uint32_t flags,
                       std::optional<std::string_view> requirement) const override;
    SigningInformation signingInformation(const std::filesystem::path& code) const override;
    // Answers for `path` as checkValidity() does, recorded there too.
    void checkOpenExecutable(int descriptor, const std::filesystem::path& path, std::uint32_t flags,
                             std::string_view requirement) const override;
};

}  // namespace talvo::test
