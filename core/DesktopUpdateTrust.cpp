/*
 * Builds the trust this build carries from three preprocessor settings. The compile fails if any
 * setting is missing, and the program aborts at run time if the address or key text does not
 * parse. Platform and channel are fixed to the same pair that the feed address path names.
 */
#include "core/DesktopUpdateTrust.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/Text.hpp"

#if !defined(TALVO_SERVICE_HOST) || !defined(TALVO_UPDATE_KEY_ID) || !defined(TALVO_UPDATE_PUBLIC_KEY)
#error "The build sets TALVO_SERVICE_HOST, TALVO_UPDATE_KEY_ID and TALVO_UPDATE_PUBLIC_KEY"
#endif

namespace talvo {
namespace {

// This relies on string-literal concatenation, so TALVO_SERVICE_HOST must expand to a string
// literal or this constant does not compile.
constexpr std::string_view builtInFeedAddress = "https://" TALVO_SERVICE_HOST "/v1/updates/macos-x86_64/stable";

// Prints to stderr and aborts instead of throwing, so no caller can catch a broken build and carry
// on.
[[noreturn]] void stopBuild(const char* reason) {
    std::fprintf(stderr, "Talvo IP: the built-in update trust is unusable: %s\n", reason);
    std::abort();
}

}  // namespace

DesktopUpdateTrust DesktopUpdateTrust::parseBuiltIn(std::string_view feedAddress, std::string_view keyID,
                                                    std::string_view publicKeyBase64) {
    std::optional<Url> feedURL = Url::parse(feedAddress);
    if (!feedURL) {
        stopBuild("the feed address does not parse");
    }
    std::optional<Bytes> key = base64Decode(publicKeyBase64);
    if (!key) {
        stopBuild("the public key is not standard base64");
    }
    // The key id and key bytes are stored unchecked; whether they are acceptable is decided where
    // they are used.
    return DesktopUpdateTrust{"macos-x86_64", "stable", std::move(*feedURL), std::string(keyID), std::move(*key)};
}

const DesktopUpdateTrust& DesktopUpdateTrust::builtIn() {
    // A function-local static is initialized once, even when first calls race, so the parse and
    // any abort happen on first use.
    static const DesktopUpdateTrust trust = parseBuiltIn(builtInFeedAddress, TALVO_UPDATE_KEY_ID, TALVO_UPDATE_PUBLIC_KEY);
    return trust;
}

std::string_view serviceHost() noexcept {
    return TALVO_SERVICE_HOST;
}

}  // namespace talvo
