#pragma once

#include <openssl/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/Bytes.hpp"

namespace talvo::test {

// An RSA key pair made while the tests run, standing in for the service's
// update-signing key. The private half exists only in memory.
class TestSigningKey {
public:
    explicit TestSigningKey(int bits);

    // One shared key per size, made on first use: RSA key generation is slow.
    static const TestSigningKey& ofBits(int bits);

    // The public half in the form the trust carries: PKCS#1 RSAPublicKey DER.
    Bytes publicKeyDER() const;
    // RSASSA-PKCS1-v1_5 with SHA-256 over the bytes as given.
    Bytes sign(BytesView payload) const;

    // A valid "talvo.signed-response/v1" envelope around the payload, as a
    // JSON object a test can still change before writing it out.
    nlohmann::json envelope(std::string_view keyID, std::string_view payload) const;

private:
    struct KeyDeleter {
        void operator()(EVP_PKEY* key) const noexcept;
    };
    std::unique_ptr<EVP_PKEY, KeyDeleter> key_;
};

}  // namespace talvo::test
