/*
 * Builds and checks the access profile and reads and writes its stored record form. The
 * constructor stores all nine fields and then runs validate(). That method tries the local helpers
 * for hosts, passwords and binding ids, the shared identifier and IPv4 checks, and the certificate
 * envelope in a fixed order, and throws the first failing field's case. encodeJson() writes the
 * record, and decodeJson() reads it back through RecordReader, which turns every fault of the
 * record itself into invalidProfile and leaves value checks to the constructor. Printing never
 * reveals a field.
 */
#include "core/AccessProfile.hpp"

#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/AccessCode.hpp"
#include "core/CertificateEnvelope.hpp"
#include "core/JsonReader.hpp"
#include "core/JsonWriter.hpp"
#include "core/Text.hpp"

namespace talvo {
namespace {

// Hosts are limited in bytes, and passwords in UTF-16 units.
constexpr std::size_t maximumHostUnits = 253;
constexpr std::size_t minimumPasswordUnits = 16;
constexpr std::size_t maximumPasswordUnits = 128;
constexpr std::size_t bindingIdLength = 16;

[[noreturn]] void fail(AccessCodeError error) {
    throw AccessCodeException(error);
}

// A host name or a dotted address: ASCII letters, digits, "-" and "." with
// no empty label. Labels are not checked further.
bool isHost(std::string_view text) noexcept {
    // Rejects empty text, a leading or trailing dot and an empty label: "a..b" and "a." fail, but
    // "-a" passes because labels are not checked further.
    if (text.empty() || text.size() > maximumHostUnits || text.front() == '.' || text.back() == '.' ||
        text.find("..") != std::string_view::npos) {
        return false;
    }
    for (const char c : text) {
        if (!isAsciiAlphanumeric(c) && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// Any characters, spaces at the ends included, but no line break: the
// password goes into the proxy core's configuration as it stands.
bool isPassword(std::string_view text) noexcept {
    // Line breaks are refused so the password cannot split the configuration text; the length is
    // 16 to 128 UTF-16 units, so 16 ASCII characters pass and 15 do not.
    if (!isValidUtf8(text) || text.find_first_of("\r\n") != std::string_view::npos) {
        return false;
    }
    const std::size_t units = utf16Length(text);
    return units >= minimumPasswordUnits && units <= maximumPasswordUnits;
}

bool isBindingId(std::string_view text) noexcept {
    // Exactly 16 characters, each accepted by isAsciiHexDigit.
    if (text.size() != bindingIdLength) {
        return false;
    }
    for (const char c : text) {
        if (!isAsciiHexDigit(c)) {
            return false;
        }
    }
    return true;
}

// Reading the record form: every fault of the record itself is one case.
class RecordReader {
public:
    explicit RecordReader(std::string_view json) {
        // Only JsonReadError is mapped to invalidProfile; the reader's own message is dropped.
        try {
            record_ = readJsonObject(json);
        } catch (const JsonReadError&) {
            fail(AccessCodeError::invalidProfile);
        }
    }

    // A missing or null key gives empty text only when optional, otherwise invalidProfile; a
    // number or boolean is invalidProfile too, because the record stores every text field as a
    // string.
    std::string text(std::string_view key, bool optional = false) const {
        const auto found = record_.find(key);
        if (found == record_.end() || found->second.isNull()) {
            if (optional) {
                return {};
            }
            fail(AccessCodeError::invalidProfile);
        }
        if (!found->second.isString()) {
            fail(AccessCodeError::invalidProfile);
        }
        return found->second.string();
    }

    // An integer of any size is a well-formed record; one outside the port
    // range becomes 0 so that validation, in its own field order, refuses it.
    int port(std::string_view key) const {
        const auto found = record_.find(key);
        if (found == record_.end() || !found->second.isNumber() || !found->second.number().isIntegerLiteral()) {
            fail(AccessCodeError::invalidProfile);
        }
        const std::string& literal = found->second.number().literal;
        std::int64_t value = 0;
        // A literal beyond the int64 range makes from_chars report an error, so it is
        // invalidProfile rather than port 0.
        const auto result = std::from_chars(literal.data(), literal.data() + literal.size(), value);
        if (result.ec != std::errc() || result.ptr != literal.data() + literal.size()) {
            fail(AccessCodeError::invalidProfile);
        }
        return (value < 1 || value > 65535) ? 0 : int(value);
    }

private:
    JsonValue::Object record_;
};

}  // namespace

AccessProfile::AccessProfile(std::string nodeId, std::string server, int serverPort, std::string tlsServerName,
                             std::string trustedCertificate, std::string expectedExitIp, std::string egressBindingId,
                             std::string user, std::string password)
    : nodeId_(std::move(nodeId)),
      server_(std::move(server)),
      serverPort_(serverPort),
      tlsServerName_(std::move(tlsServerName)),
      trustedCertificate_(std::move(trustedCertificate)),
      expectedExitIp_(std::move(expectedExitIp)),
      egressBindingId_(std::move(egressBindingId)),
      user_(std::move(user)),
      password_(std::move(password)) {
    // Runs on every construction, so a profile from decodeJson() and one built directly pass the
    // same checks.
    validate();
}

// Tests nodeId (3 to 32 characters, with "-" as the only extra byte), server, TLS name, port, user
// (3 to 64 characters, extras "._-"), password, exit IP, binding id, then certificate. A profile
// with both a bad server and a bad user therefore throws invalidServer.
void AccessProfile::validate() const {
    if (!isIdentifier(nodeId_, 3, 32, "-")) {
        fail(AccessCodeError::invalidNodeId);
    }
    if (!isHost(server_)) {
        fail(AccessCodeError::invalidServer);
    }
    if (!isHost(tlsServerName_)) {
        fail(AccessCodeError::invalidTlsName);
    }
    if (serverPort_ < 1 || serverPort_ > 65535) {
        fail(AccessCodeError::invalidPort);
    }
    if (!isIdentifier(user_, 3, 64, "._-")) {
        fail(AccessCodeError::invalidUser);
    }
    if (!isPassword(password_)) {
        fail(AccessCodeError::invalidPassword);
    }
    if (!canonicalIPv4(expectedExitIp_)) {
        fail(AccessCodeError::invalidExitIp);
    }
    if (!isBindingId(egressBindingId_)) {
        fail(AccessCodeError::invalidBindingId);
    }
    // Only the throw matters and the certificates are discarded; empty or whitespace-only text
    // yields no certificates and passes.
    CertificateEnvelope::derCertificates(trustedCertificate_);
}

// validate() has already required canonicalIPv4 to succeed, so for a constructed profile the
// fallback to the stored text is not reached.
std::string AccessProfile::canonicalExpectedExitIp() const {
    return canonicalIPv4(expectedExitIp_).value_or(expectedExitIp_);
}

std::string AccessProfile::encodeJson() const {
    // trustedCertificate is written even when empty, and decodeJson() reads it as optional; the
    // port is written as an integer, which RecordReader::port() requires.
    const nlohmann::json record = {
        {"nodeId", nodeId_},
        {"server", server_},
        {"serverPort", serverPort_},
        {"tlsServerName", tlsServerName_},
        {"trustedCertificate", trustedCertificate_},
        {"expectedExitIp", expectedExitIp_},
        {"egressBindingId", egressBindingId_},
        {"user", user_},
        {"password", password_},
    };
    return writeJson(record, JsonStyle::compact);
}

AccessProfile AccessProfile::decodeJson(std::string_view json) {
    const RecordReader record(json);
    // The order in which these arguments are evaluated is unspecified, but every fault in reading
    // gives invalidProfile, so the thrown case does not depend on it; validation cases come only
    // from the constructor, after all fields are read.
    return AccessProfile(record.text("nodeId"), record.text("server"), record.port("serverPort"),
                         record.text("tlsServerName"), record.text("trustedCertificate", true),
                         record.text("expectedExitIp"), record.text("egressBindingId"), record.text("user"),
                         record.text("password"));
}

// The profile argument is deliberately unnamed: nothing of it is printed.
std::ostream& operator<<(std::ostream& out, const AccessProfile&) {
    return out << "AccessProfile(<redacted>)";
}

void PrintTo(const AccessProfile& profile, std::ostream* out) {
    *out << profile;
}

}  // namespace talvo
