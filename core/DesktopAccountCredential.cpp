/*
 * Builds, stores and reads back the desktop app's account credential: a device token whose form
 * depends on the build's six-character prefix, plus the binding of token and service identifiers.
 * The constructor checks both parts, and decode() ends in the constructor, so every credential
 * object has passed the same checks. encoded() writes the compact JSON record that decode() reads.
 * Token and identifier forms are judged by DesktopAccount::matchesWhole, which matches the whole
 * text against an ICU pattern.
 */
#include "core/DesktopAccountCredential.hpp"

#include "core/DesktopAccount.hpp"
#include "core/DesktopAccountError.hpp"
#include "core/JsonWriter.hpp"
#include "core/Text.hpp"

#ifndef TALVO_ACCOUNT_TOKEN_PREFIX
#error "The build sets TALVO_ACCOUNT_TOKEN_PREFIX"
#endif

namespace talvo {
namespace {

using nlohmann::json;

// The static_assert stops the build when the configured prefix is not exactly six characters.
constexpr std::string_view configuredPrefix = TALVO_ACCOUNT_TOKEN_PREFIX;
static_assert(configuredPrefix.size() == 6, "TALVO_ACCOUNT_TOKEN_PREFIX has six characters");

constexpr std::string_view recordSchema = "talvo.desktop-account-credential/v1";
constexpr std::size_t largestRecord = 65536;
// One letter and then 2 to 127 more characters, so identifiers are 3 to 128 characters long, since
// matchesWhole anchors the whole text.
constexpr std::string_view identifierPattern = "[A-Za-z][A-Za-z0-9_.:-]{2,127}";

// The prefix as a regular expression that matches exactly its characters,
// whatever the build chose.
std::string literalPattern(std::string_view text) {
    // Escapes every character that is not an ASCII letter or digit, so that no character of the
    // prefix acts as a regex operator; a prefix "ab-cd_" becomes "ab\-cd\_".
    std::string pattern;
    for (char c : text) {
        if (!isAsciiAlphanumeric(c)) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern;
}

const std::string& tokenPattern() {
    // The pattern is built once, on the first call. With the six-character prefix and a tail of 42
    // to 506 characters, a whole token is 48 to 512 characters long.
    static const std::string pattern = literalPattern(configuredPrefix) + "[A-Za-z0-9_.-]{42,506}";
    return pattern;
}

bool hasTokenForm(std::string_view token) {
    return DesktopAccount::matchesWhole(token, tokenPattern());
}

}  // namespace

void DesktopAccountBinding::validate(std::string_view tokenID, std::string_view serviceID) {
    if (!DesktopAccount::matchesWhole(tokenID, identifierPattern) ||
        !DesktopAccount::matchesWhole(serviceID, identifierPattern)) {
        throw DesktopAccountFailure(DesktopAccountError::invalidResponse);
    }
}

json DesktopAccountBinding::toJson() const {
    return {{"tokenID", tokenID}, {"serviceID", serviceID}};
}

DesktopAccountBinding DesktopAccountBinding::fromJson(const nlohmann::json& value) {
    DesktopAccountBinding binding;
    binding.tokenID = value.at("tokenID").get<std::string>();
    binding.serviceID = value.at("serviceID").get<std::string>();
    return binding;
}

DesktopAccountCredential::DesktopAccountCredential(std::string token, DesktopAccountBinding binding)
    : token_(std::move(token)), binding_(std::move(binding)) {
    // The token is checked before the binding, so a credential that fails both checks reports
    // invalidCredential.
    DesktopAccount::validateToken(token_);
    DesktopAccountBinding::validate(binding_.tokenID, binding_.serviceID);
}

Bytes DesktopAccountCredential::encoded() const {
    // The schema member lets decode() refuse records of any other layout.
    const json record = {{"schema", recordSchema}, {"token", token_}, {"binding", binding_.toJson()}};
    return bytesOf(writeJson(record, JsonStyle::compact));
}

DesktopAccountCredential DesktopAccountCredential::decode(BytesView record) {
    // The size is checked before any parsing, so an oversized record is never parsed.
    if (record.size() > largestRecord) {
        throw DesktopAccountFailure(DesktopAccountError::invalidCredential);
    }
    const json value = json::parse(record.begin(), record.end());
    // All three members are read and type-checked before the schema is compared, so a record that
    // lacks a member throws a json exception rather than invalidCredential.
    auto schema = value.at("schema").get<std::string>();
    auto token = value.at("token").get<std::string>();
    auto binding = DesktopAccountBinding::fromJson(value.at("binding"));
    // Only the token form is checked here; the binding's identifiers are checked by the
    // constructor, which reports invalidResponse.
    if (schema != recordSchema || !hasTokenForm(token)) {
        throw DesktopAccountFailure(DesktopAccountError::invalidCredential);
    }
    return DesktopAccountCredential(std::move(token), std::move(binding));
}

namespace DesktopAccount {

std::string_view tokenPrefix() noexcept {
    return configuredPrefix;
}

void validateToken(std::string_view token) {
    if (!hasTokenForm(token)) {
        throw DesktopAccountFailure(DesktopAccountError::invalidCredential);
    }
}

}  // namespace DesktopAccount
}  // namespace talvo
