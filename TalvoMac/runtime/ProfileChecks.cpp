/*
 * Runs two checks on a resolved access profile: one refuses sample hosts and exit addresses by
 * comparing text, and the other parses each pinned certificate. Both throw UserFacingError on
 * refusal and otherwise return without effect.
 */
#include "TalvoMac/runtime/ProfileChecks.hpp"

#include <array>
#include <string>
#include <string_view>

#include "TalvoMac/base/UserFacingError.hpp"
#include "core/CertificateEnvelope.hpp"
#include "core/Text.hpp"
#include "platform/CertificateParser.hpp"

namespace talvo {
namespace {

// Each suffix matches a host that ends in it or equals it without the dot, so "a.test" and "test"
// both match.
constexpr std::array<std::string_view, 4> demonstrationSuffixes{".invalid", ".test", ".example", ".localhost"};
// These names match only as the whole host.
constexpr std::array<std::string_view, 4> demonstrationHosts{"example.com", "example.net", "example.org", "localhost"};
// The three documentation networks of IPv4.
constexpr std::array<std::string_view, 3> demonstrationPrefixes{"192.0.2.", "198.51.100.", "203.0.113."};

}  // namespace

void rejectDemonstrationProfile(const AccessProfile& profile) {
    // Hosts are ASCII by validation, so ASCII lower case is the whole story.
    const std::string host = asciiLowercase(profile.server());
    const std::string exit = profile.canonicalExpectedExitIp();

    bool demonstration = false;
    for (const std::string_view suffix : demonstrationSuffixes) {
        demonstration = demonstration || host.ends_with(suffix) || host == suffix.substr(1);
    }
    for (const std::string_view name : demonstrationHosts) {
        demonstration = demonstration || host == name;
    }
    for (const std::string_view prefix : demonstrationPrefixes) {
        demonstration = demonstration || host.starts_with(prefix) || exit.starts_with(prefix);
    }
    if (demonstration) {
        throw UserFacingError("这是演示接入码，不能用于实际连接。请联系服务方获取已开通的接入码。");
    }
}

void validateProfileCertificates(const AccessProfile& profile) {
    // Certificate text made only of white space counts as none and passes.
    if (trimWhitespace(profile.trustedCertificate()).empty()) {
        return;
    }
    for (const Bytes& der : CertificateEnvelope::derCertificates(profile.trustedCertificate())) {
        if (!parsesAsCertificate(der)) {
            throw UserFacingError("接入码中的安全信息无效，请联系服务方。");
        }
    }
}

}  // namespace talvo
