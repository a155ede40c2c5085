#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/CodeSignature.hpp"

namespace talvo {

// The signing identities of the system's programs and the code requirement
// that pins an identifier to the signing team. The programs check one
// another, and the proxy core they run, with it; every failure is
// SystemRoutingError::signature.
namespace RoutingIdentity {

inline constexpr std::string_view appID = "com.talvo.ip.prototype";
inline constexpr std::string_view helperID = "com.talvo.ip.routing";
// The routing helper's local channel: a service name, not a signing identifier.
inline constexpr std::string_view serviceName = "com.talvo.ip.routing.control";
inline constexpr std::string_view coreID = "com.talvo.ip.core";
inline constexpr std::string_view connectionID = "com.talvo.ip.connection";

// A signing identity: a developer ID with its team, or a private test
// identity, which every check refuses.
struct Signer {
    enum class Kind { developerID, privateTest };
    Kind kind;
    std::string text;

    static Signer developerID(std::string team) { return {Kind::developerID, std::move(team)}; }
    static Signer privateTest(std::string text) { return {Kind::privateTest, std::move(text)}; }
    friend bool operator==(const Signer&, const Signer&) = default;
};

// The requirement text for one of the four signing identifiers and a team of
// ten uppercase letters or digits.
std::string requirement(std::string_view identifier, std::string_view team);
std::string requirement(std::string_view identifier, const Signer& signer);

// The running program's own signer, learnt from its signature.
Signer currentSigner(const CodeSignature& codeSignature);

// Returns when the executable or bundle at the path is signed with the
// identifier by the signer's team.
void verify(const std::filesystem::path& code, std::string_view identifier, const Signer& signer,
            const CodeSignature& codeSignature);

}  // namespace RoutingIdentity

}  // namespace talvo
