/*
 * Builds the code requirement text that ties one of four fixed signing identifiers to a
 * ten-character team, and checks code against it through the given CodeSignature. currentSigner
 * takes the team from the running program's own signature, and verify builds its requirement from
 * such a signer, so the checked code must carry the checker's team. Every CodeSignatureError
 * becomes SystemRoutingError::signature.
 */
#include "core/RoutingIdentity.hpp"

#include <algorithm>
#include <array>

#include "core/SystemRoutingError.hpp"

namespace talvo::RoutingIdentity {
namespace {

constexpr std::uint32_t strictAllArchitectures = CodeValidation::checkAllArchitectures | CodeValidation::strictValidate;

[[noreturn]] void signatureFailure() {
    throw SystemRoutingException(SystemRoutingError::signature);
}

bool isSigningIdentifier(std::string_view identifier) {
    const std::array<std::string_view, 4> identifiers{appID, helperID, coreID, connectionID};
    return std::find(identifiers.begin(), identifiers.end(), identifier) != identifiers.end();
}

bool isTeam(std::string_view team) {
    return team.size() == 10 && std::all_of(team.begin(), team.end(),
                                            [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

}  // namespace

std::string requirement(std::string_view identifier, std::string_view team) {
    // Checked before any text is built, so neither argument can carry a quote into the
    // requirement: identifiers come from a fixed list and a team holds only A to Z and 0 to 9.
    if (!isSigningIdentifier(identifier) || !isTeam(team)) {
        signatureFailure();
    }
    std::string text = "anchor apple generic and identifier \"";
    text += identifier;
    text += "\" and certificate leaf[subject.OU] = \"";
    text += team;
    text +=
        "\" and certificate 1[field.1.2.840.113635.100.6.2.6] exists"
        " and certificate leaf[field.1.2.840.113635.100.6.1.13] exists";
    return text;
}

std::string requirement(std::string_view identifier, const Signer& signer) {
    // A private test identity never yields a requirement, so verify refuses it before any
    // signature check runs.
    if (signer.kind != Signer::Kind::developerID) {
        signatureFailure();
    }
    return requirement(identifier, signer.text);
}

Signer currentSigner(const CodeSignature& codeSignature) {
    try {
        const std::filesystem::path self = codeSignature.ownCode();
        codeSignature.checkValidity(self, strictAllArchitectures, std::nullopt);
        const SigningInformation information = codeSignature.signingInformation(self);
        if (!information.teamIdentifier) {
            signatureFailure();
        }
        // Called only for its checks: a team that is not ten uppercase letters or digits fails
        // here before any signer is returned.
        requirement(appID, *information.teamIdentifier);
        return Signer::developerID(*information.teamIdentifier);
    } catch (const CodeSignatureError&) {
        signatureFailure();
    }
}

void verify(const std::filesystem::path& code, std::string_view identifier, const Signer& signer,
            const CodeSignature& codeSignature) {
    const std::string text = requirement(identifier, signer);
    try {
        codeSignature.checkValidity(code, strictAllArchitectures, text);
    } catch (const CodeSignatureError&) {
        signatureFailure();
    }
}

}  // namespace talvo::RoutingIdentity
