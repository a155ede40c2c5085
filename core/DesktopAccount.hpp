#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/Bytes.hpp"
#include "core/DesktopAccountCredential.hpp"
#include "core/DesktopUpdateTrust.hpp"
#include "core/HttpsClient.hpp"
#include "core/Url.hpp"

namespace talvo {

// What the service vouches for about a device token, believed only after its
// signed answer proved genuine, fresh and meant for this very request.
struct DesktopAccountStatus {
    DesktopAccountBinding binding;
    // Exactly as the service sent it, untrimmed; none when it sent null.
    std::optional<std::string> loginUsername;
    std::chrono::system_clock::time_point registrationVerifiedAt;
    std::chrono::system_clock::time_point credentialExpiresAt;
    std::chrono::system_clock::time_point validUntil;

    friend bool operator==(const DesktopAccountStatus&, const DesktopAccountStatus&) = default;
};

// The client of the service host's account interface: which account a device
// token belongs to, and the token's revocation. Nothing is kept between
// calls.
namespace DesktopAccount {

// The service's product page with its login, on the service host.
const Url& website();
// GET: the signed account status of a token.
const Url& statusEndpoint();
// DELETE: revokes a token.
const Url& tokenEndpoint();

// Asks the service for the token's account and verifies the answer against
// the trust's key, a fresh nonce, the expected identity (none: any) and
// `now` (none: the time once the answer has arrived). Throws
// DesktopAccountFailure, TaskCancelled, the client's HttpsFailure unchanged,
// and what verify() throws. The endpoint is the service's unless a test
// points it at its own server.
DesktopAccountStatus fetch(HttpsClient& client, std::string_view token, const DesktopUpdateTrust& trust,
                           const std::optional<DesktopAccountBinding>& binding,
                           const HttpsSessionConfiguration& configuration,
                           std::optional<std::chrono::system_clock::time_point> now, std::stop_token stop,
                           const Url& endpoint = statusEndpoint());

// Asks the service to revoke the token. Succeeds when the service answers
// 204, or 401 for a token it no longer accepts; the body is never read.
// Throws DesktopAccountFailure, TaskCancelled and the client's HttpsFailure.
void revoke(HttpsClient& client, std::string_view token, const HttpsSessionConfiguration& configuration,
            std::stop_token stop, const Url& endpoint = tokenEndpoint());

// Checks one signed status answer. Throws DesktopAccountFailure
// (invalidResponse, identityChanged, stale), DesktopUpdateFailure from the
// envelope, or nlohmann::json::exception when the envelope or the document
// cannot be read as their records.
DesktopAccountStatus verify(BytesView envelope, const DesktopUpdateTrust& trust, std::string_view nonce,
                            const std::optional<DesktopAccountBinding>& binding,
                            std::chrono::system_clock::time_point now);

// An RFC 3339 time stamp with an upper-case "T" and "Z", an optional
// fraction of 1 to 7 digits (read to the millisecond, later digits dropped)
// and an offset with a colon. Dates and times that do not exist are refused
// rather than rolled over, and so are times the system clock cannot hold
// (before 1677-09-21T00:12:43.146Z or after 2262-04-11T23:47:16.854Z with its
// nanoseconds), so every time read converts to the clock without loss.
// Throws DesktopAccountFailure(invalidResponse).
std::chrono::sys_time<std::chrono::milliseconds> parseTimestamp(std::string_view text);

// True when the whole text matches the ICU regular expression; false for
// text that is not UTF-8.
bool matchesWhole(std::string_view text, std::string_view pattern);

}  // namespace DesktopAccount
}  // namespace talvo
