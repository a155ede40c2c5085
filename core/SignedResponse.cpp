/*
 * Opens a signed-response envelope and checks the RSA signature inside it. openSignedResponse
 * rejects oversized envelopes and empty key ids before parsing, reads all five string members,
 * compares schema, algorithm and key id exactly, base64-decodes payload and signature, and only
 * then hands both to verifySignature. verifySignature imports the DER key through importPublicKey,
 * requires an RSA key of at least minimumKeyBits, and verifies with SHA-256. Every failure that
 * follows an OpenSSL call goes through fail, which empties OpenSSL's error queue before throwing.
 */
#include "core/SignedResponse.hpp"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/DesktopUpdateError.hpp"
#include "core/Text.hpp"

namespace talvo::DesktopUpdate {
namespace {

constexpr std::string_view envelopeSchema = "talvo.signed-response/v1";
constexpr std::string_view envelopeAlgorithm = "RS256";
constexpr int minimumKeyBits = 2048;

// These deleters let unique_ptr free each OpenSSL object on every path, including the throws from
// fail.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct DecoderDeleter {
    void operator()(OSSL_DECODER_CTX* context) const noexcept { OSSL_DECODER_CTX_free(context); }
};
struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

[[noreturn]] void fail(DesktopUpdateError error) {
    // A failed check leaves its reasons on OpenSSL's per-thread queue; they
    // must not surface in an unrelated later call.
    ERR_clear_error();
    throw DesktopUpdateFailure(error);
}

// Imports only the PKCS#1 RSAPublicKey form, the whole input and nothing
// more.
Key importPublicKey(BytesView der) {
    EVP_PKEY* imported = nullptr;
    // Asks for DER input in the "type-specific" structure of an RSA public key, which selects the
    // PKCS#1 RSAPublicKey form and nothing wider.
    const std::unique_ptr<OSSL_DECODER_CTX, DecoderDeleter> decoder(
        OSSL_DECODER_CTX_new_for_pkey(&imported, "DER", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
    if (!decoder) {
        fail(DesktopUpdateError::invalidTrust);
    }
    const unsigned char* data = der.data();
    std::size_t remaining = der.size();
    // OSSL_DECODER_from_data advances data and lowers remaining by what it consumed; empty input
    // is refused without calling it.
    const bool decoded = !der.empty() && OSSL_DECODER_from_data(decoder.get(), &data, &remaining) == 1;
    // Owned at once, so a key that decoded but left trailing bytes is still freed when fail
    // throws.
    Key key(imported);
    // A nonzero remaining means bytes after a valid key: a key followed by 2 extra bytes leaves
    // remaining at 2 and is refused.
    if (!decoded || !key || remaining != 0) {
        fail(DesktopUpdateError::invalidTrust);
    }
    return key;
}

}  // namespace

void verifySignature(BytesView payload, BytesView signature, BytesView publicKeyDER) {
    const Key key = importPublicKey(publicKeyDER);
    // A key of another type, or an RSA key of 1024 bits, is invalidTrust, not signatureFailed.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) < minimumKeyBits) {
        fail(DesktopUpdateError::invalidTrust);
    }
    const std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        fail(DesktopUpdateError::signatureFailed);
    }
    // The default padding of an RSA key is PKCS#1 v1.5.
    if (EVP_DigestVerify(context.get(), signature.data(), signature.size(), payload.data(), payload.size()) != 1) {
        // A wrong-length signature fails here in the same way as a mismatching one.
        fail(DesktopUpdateError::signatureFailed);
    }
}

Bytes openSignedResponse(BytesView envelope, std::string_view keyID, BytesView publicKeyDER) {
    // Checked before parsing, so an oversized envelope is never parsed.
    if (envelope.size() > signedResponseLimit || keyID.empty()) {
        throw DesktopUpdateFailure(DesktopUpdateError::invalidTrust);
    }
    // Non-JSON bytes throw from here; a document that is not an object throws from the first at()
    // call.
    const nlohmann::json document = nlohmann::json::parse(envelope.begin(), envelope.end());
    // Every member is read before any is judged, so a missing or non-text
    // member is the JSON reader's error whatever the others hold.
    const auto schema = document.at("schema").get<std::string>();
    const auto algorithm = document.at("algorithm").get<std::string>();
    const auto envelopeKeyID = document.at("key_id").get<std::string>();
    const auto payloadText = document.at("payload").get<std::string>();
    const auto signatureText = document.at("signature").get<std::string>();

    if (schema != envelopeSchema || algorithm != envelopeAlgorithm || envelopeKeyID != keyID) {
        throw DesktopUpdateFailure(DesktopUpdateError::invalidResponse);
    }
    std::optional<Bytes> payload = base64Decode(payloadText);
    if (!payload) {
        throw DesktopUpdateFailure(DesktopUpdateError::invalidResponse);
    }
    const std::optional<Bytes> signature = base64Decode(signatureText);
    if (!signature) {
        throw DesktopUpdateFailure(DesktopUpdateError::invalidResponse);
    }
    // The signature is checked over the decoded payload bytes, not over their base64 text.
    verifySignature(*payload, *signature, publicKeyDER);
    // The payload leaves this function only after verifySignature has returned without throwing.
    return std::move(*payload);
}

}  // namespace talvo::DesktopUpdate
