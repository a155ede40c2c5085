/*
 * Holds an RSA key pair generated in memory and produces from it what signed service responses
 * need: the public key as DER, raw signatures and complete signed envelopes. ofBits() keeps one
 * key per size in a process-wide map guarded by a mutex, created on first request and kept until
 * exit, so references it hands out stay valid.
 */
#include "tests/support/TestSigningKey.hpp"

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "core/Text.hpp"

namespace talvo::test {

void TestSigningKey::KeyDeleter::operator()(EVP_PKEY* key) const noexcept {
    EVP_PKEY_free(key);
}

// EVP_RSA_gen returns null on failure, which becomes an exception rather than an empty key.
TestSigningKey::TestSigningKey(int bits) : key_(EVP_RSA_gen(unsigned(bits))) {
    if (!key_) {
        throw std::runtime_error("RSA key generation failed");
    }
}

const TestSigningKey& TestSigningKey::ofBits(int bits) {
    static std::mutex lock;
    static std::map<int, std::unique_ptr<TestSigningKey>> keys;
    const std::lock_guard guard(lock);
    // operator[] inserts an empty pointer on first use, which the check below fills; later calls
    // for the same size return that same key.
    auto& key = keys[bits];
    if (!key) {
        key = std::make_unique<TestSigningKey>(bits);
    }
    return *key;
}

Bytes TestSigningKey::publicKeyDER() const {
    // The "type-specific" structure yields a PKCS#1 RSAPublicKey instead of a
    // SubjectPublicKeyInfo.
    const std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> encoder(
        OSSL_ENCODER_CTX_new_for_pkey(key_.get(), EVP_PKEY_PUBLIC_KEY, "DER", "type-specific", nullptr),
        OSSL_ENCODER_CTX_free);
    unsigned char* data = nullptr;
    std::size_t length = 0;
    if (!encoder || OSSL_ENCODER_to_data(encoder.get(), &data, &length) != 1) {
        throw std::runtime_error("public key encoding failed");
    }
    Bytes der(data, data + length);
    // The encoder allocated the buffer with OpenSSL's allocator, so it is copied and then released
    // with OPENSSL_free.
    OPENSSL_free(data);
    return der;
}

Bytes TestSigningKey::sign(BytesView payload) const {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    // The first EVP_DigestSign call, with no buffer, only reports the largest signature length.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, payload.data(), payload.size()) != 1) {
        throw std::runtime_error("signing failed");
    }
    Bytes signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, payload.data(), payload.size()) != 1) {
        throw std::runtime_error("signing failed");
    }
    // The second call sets length to the real size, which the buffer is trimmed to.
    signature.resize(length);
    return signature;
}

// The signature covers the raw payload bytes, not their base64 text.
nlohmann::json TestSigningKey::envelope(std::string_view keyID, std::string_view payload) const {
    return {
        {"schema", "talvo.signed-response/v1"},
        {"algorithm", "RS256"},
        {"key_id", keyID},
        {"payload", base64Encode(viewOf(payload))},
        {"signature", base64Encode(sign(viewOf(payload)))},
    };
}

}  // namespace talvo::test
