// talvo-service: the service host's stand-in in the sandbox. Over HTTPS on
// one loopback address it answers the account status and the token
// revocation for the device codes it issued, the stable update feed offering
// the release after the installed app's version, that release's installer
// image and the download page, with a certificate of the sandbox's authority
// for the service's host and every JSON answer signed with the key the
// development build trusts. While the root-owned setting
// /var/db/talvo-standin/account-status says "hold", each account status
// answer waits, at most 10 s, so a test can catch the app between its
// request and its answer.
//
//   talvo-service ADDRESS HOST CERTIFICATE KEY SIGNING_KEY KEY_ID APP_BUNDLE
#include <signal.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>

#include "platform/PropertyList.hpp"
#include "standins/service/StandInService.hpp"
#include "standins/support/Settings.hpp"

namespace {

talvo::Bytes contentsOf(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error(std::string("cannot read ") + path);
    return talvo::Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string bundleVersion(const std::string& bundle) {
    const talvo::PropertyList info = talvo::PropertyList::readFile(bundle + "/Contents/Info.plist");
    const talvo::PropertyList* version = info.find("CFBundleShortVersionString");
    if (!version || !version->string())
        throw std::runtime_error(bundle + " has no version");
    return *version->string();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace talvo::standin;
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: talvo-service ADDRESS HOST CERTIFICATE KEY SIGNING_KEY KEY_ID APP_BUNDLE\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    try {
        StandInService service({
            .host = argv[2],
            .keyID = argv[6],
            .signingKeyFile = contentsOf(argv[5]),
            .version = StandInService::nextVersion(bundleVersion(argv[7])),
            .accountStatusHeld = [settings = Settings()] { return settings.accountStatusHeld(); },
        });
        SSL_CTX* context = serverContext(argv[3], argv[4]);
        const int listener = listenOn(argv[1], 443);
        std::fprintf(stderr, "talvo-service: %s on %s:443, offering %s\n", argv[2], argv[1],
                     service.installerName().c_str());
        serveForever(listener, context, [&service](const HttpRequest& request) { return service.answer(request); });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "talvo-service: %s\n", error.what());
        return 1;
    }
}
