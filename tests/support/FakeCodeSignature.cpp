/*
 * Answers code-signing checks from the scripted codes map and logs every call before answering.
 * checkValidity fails, in order, for a path with no entry, for a signature marked invalid, and for
 * a requirement text not listed as satisfied. checkOpenExecutable defers to checkValidity on the
 * path.
 */
#include "tests/support/FakeCodeSignature.hpp"

#include <algorithm>

namespace talvo::test {

void FakeCodeSignature::checkValidity(const std::filesystem::path& code, std::uint32_t flags,
                                      std::optional<std::string_view> requirement) const {
    // The call is logged before any throw, so failed checks are logged too; the requirement is
    // copied because the view may not outlive the call.
    validityCalls.push_back({code, flags, requirement ? std::optional<std::string>(*requirement) : std::nullopt});
    const auto found = codes.find(code);
    if (found == codes.end()) {
        throw CodeSignatureError("no code at " + code.string());
    }
    if (!found->second.valid) {
        throw CodeSignatureError("invalid signature");
    }
    const auto& satisfied = found->second.satisfies;
    // A requirement matches only when its text equals a listed entry exactly; with no requirement,
    // any valid code passes.
    if (requirement && std::find(satisfied.begin(), satisfied.end(), *requirement) == satisfied.end()) {
        throw CodeSignatureError("requirement not satisfied");
    }
}

SigningInformation FakeCodeSignature::signingInformation(const std::filesystem::path& code) const {
    informationCalls.push_back(code);
    const auto found = codes.find(code);
    if (found == codes.end()) {
        throw CodeSignatureError("no code at " + code.string());
    }
    return found->second.information;
}

// The descriptor is ignored; only the path decides, and the call is logged as a validity call.
void FakeCodeSignature::checkOpenExecutable(int, const std::filesystem::path& path, std::uint32_t flags,
                                            std::string_view requirement) const {
    checkValidity(path, flags, requirement);
}

}  // namespace talvo::test
