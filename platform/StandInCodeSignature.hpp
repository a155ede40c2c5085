#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/CodeSignature.hpp"

namespace talvo {

class KeptInspections;

// The Linux stand-in for the platform's code signing: signatures written by
// the build's signing tool, checked with OpenSSL against one trusted anchor
// certificate. Strict validation of every architecture is always done; the
// nested-code flag also checks each sealed file that carries a signature.
//
// Requirements are read in the one grammar the system writes: clauses
// joined by "and", each one of `anchor apple generic` (a certificate chain
// to the trusted anchor), `identifier "…"`, `certificate leaf[subject.OU] =
// "…"` and `certificate <leaf|N>[field.<OID>] exists`.
class StandInCodeSignature final : public CodeSignature {
public:
    // The trusted anchor in PEM form.
    explicit StandInCodeSignature(std::string anchorCertificatePem);

    std::filesystem::path ownCode() const override;
    void checkValidity(const std::filesystem::path& code, std::uint32_t flags,
                       std::optional<std::string_view> requirement) const override;
    SigningInformation signingInformation(const std::filesystem::path& code) const override;
    void checkOpenExecutable(int descriptor, const std::filesystem::path& path, std::uint32_t flags,
                             std::string_view requirement) const override;

private:
    std::string anchor_;
    // What earlier checks read of files that cannot change unseen, so
    // unchanged code is hashed once, not at every check.
    std::shared_ptr<KeptInspections> kept_;
};

// The code signing the programs use: the stand-in trusting the anchor
// certificate compiled into them.
const CodeSignature& systemCodeSignature();

}  // namespace talvo
