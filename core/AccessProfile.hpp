#pragma once

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/AccessCodeError.hpp"
#include "core/Bytes.hpp"
#include "core/IPv4.hpp"

namespace talvo {

// The validated pairing of a node code and a user code: everything needed to
// reach the proxy node, sign in, and prove the exit address. A profile cannot
// exist without having passed validate(), and never changes. It holds a
// password, so its text form never shows a field.
class AccessProfile {
public:
    // The domain suffixes of the two outside AI services that the software
    // connection sends through the node, in this order.
    static constexpr std::array<std::string_view, 6> softwareDomains{
        "chatgpt.com", "openai.com", "oaistatic.com", "oaiusercontent.com", "anthropic.com", "claude.ai",
    };

    // Stores the values unchanged, then validates. Throws AccessCodeException
    // with the first failing field's case.
    AccessProfile(std::string nodeId, std::string server, int serverPort, std::string tlsServerName,
                  std::string trustedCertificate, std::string expectedExitIp, std::string egressBindingId,
                  std::string user, std::string password);

    const std::string& nodeId() const noexcept { return nodeId_; }
    const std::string& server() const noexcept { return server_; }
    int serverPort() const noexcept { return serverPort_; }
    const std::string& tlsServerName() const noexcept { return tlsServerName_; }
    // PEM text; empty means no pinned certificate.
    const std::string& trustedCertificate() const noexcept { return trustedCertificate_; }
    // As written in the code; compare and show canonicalExpectedExitIp().
    const std::string& expectedExitIp() const noexcept { return expectedExitIp_; }
    const std::string& egressBindingId() const noexcept { return egressBindingId_; }
    const std::string& user() const noexcept { return user_; }
    const std::string& password() const noexcept { return password_; }

    // Checks the fields in a fixed order; the first failing one decides the
    // case thrown (AccessCodeException).
    void validate() const;

    // The expected exit address as a canonical dotted quad.
    std::string canonicalExpectedExitIp() const;

    // The record form: one compact JSON object with the nine field names as
    // keys, sorted.
    std::string encodeJson() const;

    // Reads the record form and validates. A validation failure is thrown with
    // its own case; anything else wrong with the record is invalidProfile.
    static AccessProfile decodeJson(std::string_view json);

    // The proxy core's client configuration for this profile: the plain one,
    // with `softwareRouting` the one with the software connection's listener
    // and the fixed AI domains, and with an absolute `applicationRuleFile` in
    // addition the one whose software traffic follows that rule set. The same
    // arguments always give the same bytes. Throws AccessCodeException: a
    // validation case, or configuration for arguments that fit no variant.
    Bytes configurationData(bool softwareRouting, std::optional<std::string> applicationRuleFile) const;

    friend bool operator==(const AccessProfile&, const AccessProfile&) = default;

private:
    std::string nodeId_;
    std::string server_;
    int serverPort_;
    std::string tlsServerName_;
    std::string trustedCertificate_;
    std::string expectedExitIp_;
    std::string egressBindingId_;
    std::string user_;
    std::string password_;
};

// Both print "AccessProfile(<redacted>)" and nothing of the fields.
std::ostream& operator<<(std::ostream& out, const AccessProfile& profile);
// The test framework's printer, which would otherwise dump the bytes.
void PrintTo(const AccessProfile& profile, std::ostream* out);

}  // namespace talvo
