/*
 * Turns access codes into an AccessProfile and builds new codes. A code has three dot-separated
 * parts: a prefix, a base64url JSON object, and check digits taken from the SHA-256 of the first
 * two parts. decodeAccessCode checks the length, the split, the prefix, the check digits and the
 * payload, in that order. resolve then reads a node code and a user code through payloadString and
 * payloadPort, which turn scalar JSON values into text or a port. Every refusal is thrown through
 * fail as an AccessCodeException.
 */
#include "core/AccessCode.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

#include "core/Sha256.hpp"
#include "core/Text.hpp"
#include "core/Unicode.hpp"

namespace talvo {
namespace {

// Counted in UTF-16 code units. Decoding checks it on the untrimmed input; encoding checks it on
// the finished code.
constexpr std::size_t maximumCodeUnits = 8192;
constexpr std::size_t checkDigitCount = 16;
constexpr std::string_view nodeSchema = "talvo.node/v2";
constexpr std::string_view userSchema = "talvo.user/v2";

[[noreturn]] void fail(AccessCodeError error) {
    throw AccessCodeException(error);
}

// The first 16 lower-case hexadecimal digits of the SHA-256 of the code's
// text before the check digits, exactly as written.
std::string checkDigits(std::string_view prefix, std::string_view payload) {
    // The prefix goes in with the case it was written in, so retyping the prefix in another case
    // changes the hash and fails the check, even though the prefix itself is compared upper-cased.
    std::string signedText;
    signedText.reserve(prefix.size() + 1 + payload.size());
    signedText.append(prefix).append(".").append(payload);
    return sha256Hex(signedText).substr(0, checkDigitCount);
}

const JsonValue* member(const AccessCodePayload& payload, std::string_view key) noexcept {
    const auto found = payload.find(key);
    return found == payload.end() ? nullptr : &found->second;
}

// An optional sign and at least one digit of `base`; the value saturates
// past the port range, so long digit strings cannot overflow.
std::optional<std::int64_t> parseInteger(std::string_view text, unsigned base) {
    // This is one past the largest port, so any longer digit string stays out of range, and value
    // * 16 + 15 can never overflow. For example, "99999999999" stops at 65536 and portIn refuses
    // it.
    constexpr std::int64_t saturation = 65536;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        // Starting at base makes every non-digit fail the test below, and so do the letters a-f
        // when the base is 10.
        unsigned digit = base;
        if (c >= '0' && c <= '9') {
            digit = unsigned(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = unsigned(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = unsigned(c - 'A' + 10);
        }
        if (digit >= base) {
            return std::nullopt;
        }
        value = std::min(value * base + digit, saturation);
    }
    // A negative result or "-0" only reaches portIn, which refuses anything below 1.
    return negative ? -value : value;
}

std::optional<int> portIn(std::int64_t value) {
    if (value < 1 || value > 65535) {
        return std::nullopt;
    }
    return int(value);
}

std::optional<int> portFromText(std::string_view text) {
    const std::string_view trimmed = trimWhitespace(text);
    // "0x1F90" fails as decimal at the 'x' and gives 8080 as hexadecimal. "0" fails both ways,
    // because the hexadecimal branch needs the 0x prefix. A bare "0x" leaves nothing to parse, and
    // "+0x50" is refused.
    if (const auto decimal = parseInteger(trimmed, 10)) {
        if (const auto port = portIn(*decimal)) {
            return port;
        }
    }
    if (trimmed.size() >= 2 && trimmed[0] == '0' && (trimmed[1] == 'x' || trimmed[1] == 'X')) {
        if (const auto hexadecimal = parseInteger(trimmed.substr(2), 16)) {
            return portIn(*hexadecimal);
        }
    }
    return std::nullopt;
}

// Rounds to the nearest integer, ties to the even one (442.5 gives 442).
std::optional<int> portFromNumber(double value) {
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    double rounded = std::floor(value);
    const double fraction = value - rounded;
    // 8081.5 gives 8082 and 8080.5 gives 8080. -0.5 has floor -1, which is odd, so it rounds up to
    // 0 and is refused below.
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(rounded, 2.0) != 0.0)) {
        rounded += 1;
    }
    // The range check runs after rounding. 65535.4 gives 65535, but 65535.5 rounds up to 65536 and
    // is refused.
    if (rounded < 1 || rounded > 65535) {
        return std::nullopt;
    }
    return int(rounded);
}

}  // namespace

AccessCodePayload decodeAccessCode(std::string_view code, std::string_view prefix) {
    // Before any other work, so an oversized paste costs nothing more.
    if (utf16Length(code) > maximumCodeUnits) {
        fail(AccessCodeError::tooLong);
    }
    const std::string_view trimmed = trimWhitespace(code);

    // At most three parts are stored. A third dot fails before a fourth part is kept, and fewer
    // than three parts fail in the check below. Empty parts survive the split.
    std::array<std::string_view, 3> segments;
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        const std::size_t stop = trimmed.find('.', start);
        if (count == segments.size()) {
            fail(AccessCodeError::unexpectedPrefix);
        }
        segments[count++] = trimmed.substr(start, stop == std::string_view::npos ? stop : stop - start);
        if (stop == std::string_view::npos) {
            break;
        }
        start = stop + 1;
    }
    // No character outside ASCII upper-cases to a letter of a prefix or
    // lower-cases to a hexadecimal digit, so ASCII case mapping decides as
    // full case mapping would.
    if (count != segments.size() || asciiUppercase(segments[0]) != prefix) {
        fail(AccessCodeError::unexpectedPrefix);
    }
    // The written prefix keeps its original case, because the check digits are computed over it.
    const auto [written, payload, check] = segments;

    // Lower-casing only the given digits accepts upper-case hexadecimal. A check of any other
    // length cannot match the 16 computed digits.
    if (asciiLowercase(check) != checkDigits(written, payload)) {
        fail(AccessCodeError::checksumMismatch);
    }

    // The decoder refuses "=", the standard alphabet's "+" and "/", any other
    // byte and a length of 1 modulo 4.
    const auto json = base64urlDecode(payload);
    // An empty payload is refused here even if its decoding succeeds.
    if (payload.empty() || !json) {
        fail(AccessCodeError::invalidPayload);
    }
    try {
        // JSON read errors become invalidPayload, so callers see only the one exception type.
        return readJsonObject(textOf(*json), JsonKeys::caseInsensitive);
    } catch (const JsonReadError&) {
        fail(AccessCodeError::invalidPayload);
    }
}

// A required key that is present but null gives an empty string, not an error. Numbers come back
// as their text as written. Only arrays and objects are refused.
std::string payloadString(const AccessCodePayload& payload, std::string_view key, bool optional) {
    const JsonValue* value = member(payload, key);
    if (!value) {
        if (optional) {
            return {};
        }
        fail(AccessCodeError::invalidPayload);
    }
    switch (value->type()) {
        case JsonValue::Type::null:
            return {};
        case JsonValue::Type::string:
            return value->string();
        case JsonValue::Type::boolean:
            return value->boolean() ? "true" : "false";
        case JsonValue::Type::number:
            return value->number().text();
        case JsonValue::Type::array:
        case JsonValue::Type::object:
            break;
    }
    fail(AccessCodeError::invalidPayload);
}

// A null pointer, meaning an absent key, is refused like any other non-port value. true gives port
// 1, and false gives 0, which is refused.
int payloadPort(const JsonValue* value) {
    std::optional<int> port;
    if (value && value->isString()) {
        port = portFromText(value->string());
    } else if (value && value->isNumber()) {
        port = portFromNumber(value->number().value);
    } else if (value && value->isBoolean()) {
        port = portFromNumber(value->boolean() ? 1 : 0);
    }
    if (!port) {
        fail(AccessCodeError::invalidPort);
    }
    return *port;
}

// Lengths are counted in bytes. The first character must be an ASCII letter or digit, and the rest
// may also be any character in extra. For example, "node-1" passes with extra "-", but "-node"
// fails.
bool isIdentifier(std::string_view text, std::size_t minLength, std::size_t maxLength, std::string_view extra) {
    if (text.empty() || text.size() < minLength || text.size() > maxLength || !isAsciiAlphanumeric(text[0])) {
        return false;
    }
    for (const char c : text) {
        if (!isAsciiAlphanumeric(c) && extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

namespace AccessCode {

// Both codes are decoded before any field is read, so a malformed user code is reported before a
// wrong node schema.
AccessProfile resolve(std::string_view nodeCode, std::string_view userCode) {
    const AccessCodePayload node = decodeAccessCode(nodeCode, nodePrefix);
    const AccessCodePayload user = decodeAccessCode(userCode, userPrefix);

    // The schema is lower-cased first, so "TALVO.NODE/V2" is accepted.
    if (lowercased(payloadString(node, "schema", false)) != nodeSchema) {
        fail(AccessCodeError::unsupportedNodeSchema);
    }
    if (lowercased(payloadString(user, "schema", false)) != userSchema) {
        fail(AccessCodeError::unsupportedUserSchema);
    }

    const std::string nodeId = payloadString(node, "node_id", false);
    const std::string userNodeId = payloadString(user, "node_id", false);
    // Both identifiers are validated before they are compared. The comparison is case-sensitive.
    if (!isIdentifier(nodeId, 3, 32, "-") || !isIdentifier(userNodeId, 3, 32, "-")) {
        fail(AccessCodeError::invalidNodeId);
    }
    if (nodeId != userNodeId) {
        fail(AccessCodeError::nodeMismatch);
    }

    std::string server = payloadString(node, "server", false);
    const int serverPort = payloadPort(member(node, "server_port"));
    std::string tlsServerName = payloadString(node, "tls_server_name", false);
    // trusted_certificate is the only field that may be missing; every other missing key is
    // refused.
    std::string trustedCertificate = payloadString(node, "trusted_certificate", true);

    std::string expectedExitIp = payloadString(user, "expected_exit_ip", false);
    std::string egressBindingId = payloadString(user, "egress_binding_id", false);
    std::string userName = payloadString(user, "user", false);
    std::string password = payloadString(user, "password", false);

    return AccessProfile(nodeId, std::move(server), serverPort, std::move(tlsServerName), std::move(trustedCertificate),
                         std::move(expectedExitIp), std::move(egressBindingId), std::move(userName),
                         std::move(password));
}

// The prefix only needs to upper-case to a known prefix. It is written and hashed as given, which
// keeps decoding's checksum consistent.
std::string encode(std::string_view prefix, BytesView json) {
    const std::string canonicalPrefix = asciiUppercase(prefix);
    if (canonicalPrefix != nodePrefix && canonicalPrefix != userPrefix) {
        fail(AccessCodeError::unexpectedPrefix);
    }
    try {
        // The JSON is only checked to be an object. The original bytes are encoded, not a
        // re-serialized form.
        readJsonObject(textOf(json));
    } catch (const JsonReadError&) {
        fail(AccessCodeError::invalidPayload);
    }
    const std::string payload = base64urlEncode(json);
    std::string code;
    code.append(prefix).append(".").append(payload).append(".").append(checkDigits(prefix, payload));
    // The length is checked on the assembled code, so a payload is refused when its code would be
    // too long to decode.
    if (utf16Length(code) > maximumCodeUnits) {
        fail(AccessCodeError::tooLong);
    }
    return code;
}

}  // namespace AccessCode
}  // namespace talvo
