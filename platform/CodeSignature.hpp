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
// program's own code. A bundle (a directory) is checked through its main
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
