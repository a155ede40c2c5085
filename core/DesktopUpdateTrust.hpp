#pragma once

#include <string>
#include <string_view>

#include "core/Bytes.hpp"
#include "core/Url.hpp"

namespace talvo {

// The pinned trust of the service host's signed answers: the feed address
// and the key that signs both the update feed and the account status. The
// values are stored as given and checked where they are used.
struct DesktopUpdateTrust {
    // The platform and channel an update document must name.
    std::string platform;
    std::string channel;
    // The feed's address, also the reference host and port of installers.
    Url feedURL;
    // An envelope's "key_id" must equal it exactly; never empty in use.
    std::string keyID;
    // RSA public key, PKCS#1 RSAPublicKey DER, at least 2048 bits.
    Bytes publicKeyDER;

    // The trust this build carries, built once on first use. Its host, key
    // id and key are settings of the build (TALVO_SERVICE_HOST,
    // TALVO_UPDATE_KEY_ID, TALVO_UPDATE_PUBLIC_KEY); a build whose address or
    // key text does not parse stops with a fatal error here.
    static const DesktopUpdateTrust& builtIn();

    // The built-in trust from the build's three texts: the feed's absolute
    // address, the key id and the key in standard base64. A text that does
    // not parse is a broken build: the program stops with a plain message.
    static DesktopUpdateTrust parseBuiltIn(std::string_view feedAddress, std::string_view keyID,
                                           std::string_view publicKeyBase64);
};

// The service host every request of the account and update clients goes to,
// a setting of the build.
std::string_view serviceHost() noexcept;

}  // namespace talvo
