// osascript: the stand-in of the administrator prompt. It runs exactly one
// kind of script, the app's management-script action, and nothing else: the
// service manager asks the simulated prompt, which only an administrator
// (root or a member of "admin") can allow, and runs the script as root.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/ServiceManager.hpp"
#include "standins/support/AdministratorScript.hpp"

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "-e") {
        std::fprintf(stderr, "osascript: only \"-e <script>\" is supported here\n");
        return 1;
    }
    auto action = talvo::standin::administratorAction(argv[2]);
    if (!action) {
        std::fprintf(stderr, "osascript: this stand-in runs only the management script's actions\n");
        return 1;
    }
    std::string answer = "failed";
    try {
        // The prompt may stay open, and the script run, for up to 120 s.
        nlohmann::json reply = talvo::ServiceManagerChannel().request({{"op", "administrator"}, {"action", *action}},
                                                                      std::chrono::seconds(130));
        if (auto value = reply.find("answer"); value != reply.end() && value->is_string())
            answer = value->get<std::string>();
    } catch (const talvo::ServiceManagementError&) {
        answer = "failed";
    }
    // The script catches every error and returns one of three words.
    if (answer == "ok")
        std::puts("TALVO_BACKGROUND_OK");
    else if (answer == "cancelled")
        std::puts("TALVO_BACKGROUND_CANCELLED");
    else
        std::puts("TALVO_BACKGROUND_FAILED");
    return 0;
}
