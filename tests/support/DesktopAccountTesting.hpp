/*
 * Test helpers for desktop accounts. PrintTo lets gtest print errors by their case names.
 * accountErrorOf turns a thrown DesktopAccountFailure into its case. testToken and accountDocument
 * build a device token and a valid status document, with every timestamp set relative to a given
 * instant.
 */
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "core/DesktopAccountCredential.hpp"
#include "core/DesktopAccountError.hpp"
#include "tests/support/FailureCase.hpp"
#include "tests/support/UtcTimestamp.hpp"

namespace talvo {

// gtest finds PrintTo through argument-dependent lookup in namespace talvo, so failed checks show
// name(error) instead of raw bytes.
inline void PrintTo(DesktopAccountError error, std::ostream* out) { *out << name(error); }

namespace test {

// Returns the case carried by a DesktopAccountFailure, or none when the action returns; any other
// exception passes through.
inline std::optional<DesktopAccountError> accountErrorOf(const std::function<void()>& action) {
    return failureCase<DesktopAccountFailure>(action);
}

// A device token of the build's prefix followed by `length` allowed
// characters.
inline std::string testToken(std::size_t length = 43, char fill = 'a') {
    // With the defaults, the result is the prefix followed by 43 'a' characters.
    return std::string(DesktopAccount::tokenPrefix()) + std::string(length, fill);
}

// 2026-01-02T03:04:05Z: whole seconds in UTC.
inline std::string accountTimestamp(std::chrono::sys_seconds instant) {
    return utcTimestamp(instant);
}

// A valid account status document for the nonce, issued ten seconds before
// `now` and valid for fifty seconds after it.
inline nlohmann::json accountDocument(std::string_view nonce, std::chrono::sys_seconds now) {
    using namespace std::chrono_literals;
    // The credential expires 86400 s (one day) after now, and registration was verified an hour
    // before it. Term and usage are UNVERIFIED and UNKNOWN, with null dates and byte counts.
    return {
        {"schema", "talvo.network-account/v1"},
        {"client_id", "talvo-network-desktop"},
        {"token_id", "tok_2026:a.b-c"},
        {"request_nonce", nonce},
        {"issued_at", accountTimestamp(now - 10s)},
        {"valid_until", accountTimestamp(now + 50s)},
        {"credential_expires_at", accountTimestamp(now + 86400s)},
        {"login_username", "lin@example.com"},
        {"service",
         {
             {"schema_version", "v0.1.0"},
             {"service_id", "svc.main"},
             {"registration_verified_at", accountTimestamp(now - 3600s)},
             {"observed_at", accountTimestamp(now - 10s)},
             {"revision", 1},
             {"term", {{"schema_version", "v0.1.0"}, {"status", "UNVERIFIED"}, {"starts_at", nullptr}, {"expires_at", nullptr}}},
             {"usage",
              {{"schema_version", "v0.1.0"},
               {"status", "UNKNOWN"},
               {"used_bytes", nullptr},
               {"period_starts_at", nullptr},
               {"period_ends_at", nullptr}}},
         }},
    };
}

}  // namespace test
}  // namespace talvo
