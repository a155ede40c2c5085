// /bin/ps stand-in. The system asks "ps -p PID -o lstart= -o comm=" and
// expects macOS's answer: the start time, then the full path of the
// executable (Linux's comm is a truncated name). Any other use is handed to
// procps' ps, which the sandbox keeps beside the stand-ins.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SystemPaths.hpp"
#include "standins/support/ProcessInfo.hpp"
#include "standins/support/Settings.hpp"

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 6 && args[0] == "-p" && args[2] == "-o" && args[3] == "lstart=" && args[4] == "-o" &&
        args[5] == "comm=") {
        auto pid = talvo::standin::parseUid(args[1]);
        if (!pid || *pid == 0)
            return 1;
        auto started = talvo::standin::processStartTime(static_cast<pid_t>(*pid));
        auto executable = talvo::standin::processExecutable(static_cast<pid_t>(*pid));
        if (!started || !executable)
            return 1;
        std::printf("%s %s\n", talvo::standin::formatLongStart(*started).c_str(), executable->c_str());
        return 0;
    }
    std::string procps = std::string(talvo::paths::standinToolsDirectory) + "/procps-ps";
    argv[0] = procps.data();
    ::execv(procps.c_str(), argv);
    std::perror("ps");
    return 1;
}
