#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Bytes.hpp"

namespace talvo::codesign {

class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct KeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

// The signing directory of a build: the stand-in anchor, the intermediate
// carrying the developer-ID marker, and the team's leaf, each as
// "<name>.pem" (certificate) and "<name>.key" (private key, mode 0600).
// Everything lives under the build tree and never in the repository.
class SigningDirectory {
public:
    explicit SigningDirectory(std::filesystem::path directory);

    // Creates whatever is missing: a fresh anchor and intermediate when the
    // anchor is missing, and a leaf for the team when there is none or it
    // names another team. Existing keys are kept, so signatures made
    // earlier stay valid.
    void ensure(const std::string& team) const;

    // A leaf for another team under this directory's intermediate, written
    // into a new signing directory together with copies of the anchor's and
    // the intermediate's certificates (not their keys).
    void deriveTeam(const std::string& team, const std::filesystem::path& target) const;

    Key leafKey() const;
    // The chain a signature carries: leaf, intermediate, anchor (DER).
    std::vector<Bytes> chain() const;
    std::string anchorPem() const;

private:
    std::filesystem::path file(const std::string& name) const;
    std::filesystem::path directory_;
};

}  // namespace talvo::codesign
