#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvo {

// Why code failed a check, for diagnostics only: callers turn every failure
// into their own case or sentence and never show this text.
class CodeSignatureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a signature says about its code.
struct SigningInformation {
    std::string identifier;
    // The signing team (the leaf certificate's organisational unit); none
    // for an ad-hoc signature.
    std::optional<std::string> teamIdentifier;
    std::uint32_t flags = 0;
};

// Validation flags, with the values callers pass to the platform.
namespace CodeValidation {
inline constexpr std::uint32_t checkAllArchitectures = 0x1;
inline constexpr std::uint32_t checkNestedCode = 0x8;
inline constexpr std::uint32_t strictValidate = 0x10;
}  // namespace CodeValidation

// The code signatures of executables and bundles on disk, and the running
// program's own code. The core checks code through this interface only; the
// platform implements it and the programs hand that in. A bundle (a directory) is checked through its main
// executable, whose signature also seals every other file of the bundle; a
// main executable checked on its own path is checked with its bundle.
class CodeSignature {
public:
    virtual ~CodeSignature() = default;

    // The running program's own code on disk.
    virtual std::filesystem::path ownCode() const = 0;

    // Returns when the code at the path is validly signed and, when a
    // requirement text is given, satisfies it; throws CodeSignatureError.
    virtual void checkValidity(const std::filesystem::path& code, std::uint32_t flags,
                               std::optional<std::string_view> requirement) const = 0;

    // The signature's identifier, team and flags, read without validating
    // the code; throws CodeSignatureError for code without a signature.
    virtual SigningInformation signingInformation(const std::filesystem::path& code) const = 0;

    // As checkValidity() with a requirement, for the executable a process
    // runs, read through an open descriptor: the file judged is the one the
    // process runs, even after the path was unlinked or replaced. `path`
    // names it, as the system reports it; a bundle's main executable is
    // checked with the bundle found there, which must hold this very file.
    virtual void checkOpenExecutable(int descriptor, const std::filesystem::path& path, std::uint32_t flags,
                                     std::string_view requirement) const = 0;
};

}  // namespace talvo
