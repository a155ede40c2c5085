#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/Bytes.hpp"

namespace talvo {

// The identity a device token belongs to at the service: the token's own
// identifier and the identifier of the account's service. Stored as given;
// whoever takes identifiers from outside checks them with validate().
struct DesktopAccountBinding {
    std::string tokenID;
    std::string serviceID;

    // Throws DesktopAccountFailure(invalidResponse) at the first identifier,
    // token id then service id, that is not an ASCII letter followed by 2 to
    // 127 letters, digits, "_", ".", ":" or "-".
    static void validate(std::string_view tokenID, std::string_view serviceID);

    // {"tokenID": ..., "serviceID": ...}. Reading requires both members as
    // strings and throws nlohmann::json::exception otherwise.
    nlohmann::json toJson() const;
    static DesktopAccountBinding fromJson(const nlohmann::json& value);

    friend bool operator==(const DesktopAccountBinding&, const DesktopAccountBinding&) = default;
};

// A device token with its confirmed identity: what the desktop app keeps in
// the keychain item "desktop-account" once the user has confirmed an
// account. Both parts are checked on construction.
class DesktopAccountCredential {
public:
    // Throws DesktopAccountFailure: invalidCredential for a token without the
    // token form, then invalidResponse for an invalid identifier.
    DesktopAccountCredential(std::string token, DesktopAccountBinding binding);

    const std::string& token() const noexcept { return token_; }
    const DesktopAccountBinding& binding() const noexcept { return binding_; }

    // The stored record, compact JSON with every "/" escaped.
    Bytes encoded() const;

    // Reads a stored record of at most 65536 bytes. Throws
    // DesktopAccountFailure (invalidCredential for a longer record, another
    // schema or a token without the token form; invalidResponse for an
    // invalid identifier), or nlohmann::json::exception when the bytes are
    // not a JSON object with the three members of their types.
    static DesktopAccountCredential decode(BytesView record);

    friend bool operator==(const DesktopAccountCredential&, const DesktopAccountCredential&) = default;

private:
    std::string token_;
    DesktopAccountBinding binding_;
};

namespace DesktopAccount {

// The six characters every device token starts with, a setting of the build
// (TALVO_ACCOUNT_TOKEN_PREFIX).
std::string_view tokenPrefix() noexcept;

// Throws DesktopAccountFailure(invalidCredential) unless the whole text is
// the prefix followed by 42 to 506 ASCII letters, digits, "_", "." or "-".
void validateToken(std::string_view token);

}  // namespace DesktopAccount
}  // namespace talvo
