#pragma once

#include <string_view>

#include "core/Bytes.hpp"

// Every JSON answer of the service host travels in one signed-response
// envelope "talvo.signed-response/v1": a JSON object whose "payload" holds
// the answer's bytes in base64 and whose "signature" is the service key's
// RS256 signature over exactly those bytes. Nothing of an answer is read
// before its envelope is opened here.
namespace talvo::DesktopUpdate {

// The largest envelope accepted, in bytes.
inline constexpr std::size_t signedResponseLimit = 65536;

// Returns the payload once the envelope's form, key id and signature are
// proven. Throws DesktopUpdateFailure (invalidTrust for an envelope over the
// limit, an empty key id or an unusable key; invalidResponse for a wrong
// schema, algorithm or key id or for a payload or signature that is not
// standard base64; signatureFailed), or nlohmann::json::exception when the
// bytes are not a JSON object with the five string members.
Bytes openSignedResponse(BytesView envelope, std::string_view keyID, BytesView publicKeyDER);

// Checks an RSASSA-PKCS1-v1_5 SHA-256 signature over the payload as given.
// Throws DesktopUpdateFailure: invalidTrust when the key is not a PKCS#1 RSA
// public key of at least 2048 bits, signatureFailed for any other mismatch.
void verifySignature(BytesView payload, BytesView signature, BytesView publicKeyDER);

}  // namespace talvo::DesktopUpdate
