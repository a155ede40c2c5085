// launchctl: the client of the stand-in service manager. It prints what the
// system parses ("pid = N" inside "print") and exits with launchctl's
// numbers (113 for a service that is not loaded).
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ServiceManager.hpp"

namespace {

// Writes the accepted forms to standard error and returns 64, the usage exit status, which main
// hands back as the process's own status.
int usage() {
    std::fprintf(stderr,
                 "usage: launchctl print <domain>/<label>\n"
                 "       launchctl bootstrap system <plist>\n"
                 "       launchctl bootout <domain>/<label>\n"
                 "       launchctl kickstart [-k] <domain>/<label>\n"
                 "       launchctl approve <domain>/<label>\n"
                 "       launchctl register-daemon <plist name>   (root: as the installer package registers one)\n");
    return 64;
}

}  // namespace

// Turns each accepted argument form into one JSON request for the service manager. Anything else,
// such as "kickstart -x job" or a wrong argument count, goes to usage. "kickstart" becomes a
// restart only when "-k" is the middle of exactly three arguments, which sends "kill" as true.
int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    nlohmann::json request;
    if (args.size() == 2 && args[0] == "print") {
        request = {{"op", "print"}, {"target", std::string(args[1])}};
    } else if (args.size() == 3 && args[0] == "bootstrap") {
        request = {{"op", "bootstrap"}, {"domain", std::string(args[1])}, {"path", std::string(args[2])}};
    } else if (args.size() == 2 && args[0] == "bootout") {
        request = {{"op", "bootout"}, {"target", std::string(args[1])}};
    } else if ((args.size() == 2 || (args.size() == 3 && args[1] == "-k")) && args[0] == "kickstart") {
        request = {{"op", "kickstart"}, {"target", std::string(args.back())}, {"kill", args.size() == 3}};
    } else if (args.size() == 2 && args[0] == "approve") {
        request = {{"op", "approve"}, {"target", std::string(args[1])}};
    } else if (args.size() == 2 && args[0] == "register-daemon") {
        // register-daemon sends the same "service" request a registration would, naming the daemon
        // by its property-list name.
        request = {{"op", "service"}, {"action", "register"}, {"kind", "daemon"}, {"name", std::string(args[1])}};
    } else {
        return usage();
    }
    // A reply's "text", when present, is printed unchanged. A ServiceManagementError's code
    // becomes the exit status when it lies in 1..255, so 113 comes through as 113. A code of 0, a
    // negative code or one of 300 exits as 1, so it still reads as failure.
    try {
        // Stopping a job may take the job's whole grace period twice.
        nlohmann::json reply = talvo::ServiceManagerChannel().request(request, std::chrono::seconds(30));
        if (auto text = reply.find("text"); text != reply.end() && text->is_string())
            std::fputs(text->get<std::string>().c_str(), stdout);
        return 0;
    } catch (const talvo::ServiceManagementError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        int code = error.code();
        return code > 0 && code < 256 ? code : 1;
    }
}
