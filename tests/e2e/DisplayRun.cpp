/*
 * Starts copies of the run script on the virtual display and finds windows there through X
 * clients. `startCopy` forks the script into a process group of its own and records its pid in
 * `copies_`. `running` and `end` drop a pid from `copies_` once it is reaped. The destructor hands
 * every pid still listed to `endChild`. `onDisplay` runs a time-limited X client on the display,
 * and `windowsTitled` parses its output.
 */
#include "tests/e2e/DisplayRun.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "tests/e2e/SandboxSupport.hpp"

namespace talvo::e2e {

DisplayRun::~DisplayRun() {
    for (const pid_t copy : copies_) {
        endChild(copy, 30);
    }
}

pid_t DisplayRun::startCopy() {
    const pid_t script = ::fork();
    if (script == 0) {
        // A process group of its own, so whatever is left can be ended at
        // once; the signals as from a terminal, whatever this test got.
        ::setpgid(0, 0);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            ::signal(signal, SIG_DFL);
        }
        ::execl("/bin/bash", "bash", TALVO_RUN_SCRIPT, "--talvo-run-inside", display_.number().c_str(), "",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The parent also sets the group, so the group exists before the parent can signal it,
    // whichever process runs first.
    if (script > 0) {
        ::setpgid(script, script);
        copies_.push_back(script);
    }
    // -1 when fork fails; nothing is recorded then.
    return script;
}

bool DisplayRun::running(pid_t copy) {
    int status = 0;
    // waitpid returns the pid only when it has reaped the child; any other return, 0 or -1, is
    // reported as still running.
    if (::waitpid(copy, &status, WNOHANG) != copy) {
        return true;
    }
    // A reaped pid leaves the list, so the destructor never signals a pid that may have been
    // reused.
    copies_.erase(std::remove(copies_.begin(), copies_.end(), copy), copies_.end());
    return false;
}

bool DisplayRun::end(pid_t copy, int signal, std::chrono::seconds limit, int& status) {
    ::kill(copy, signal);
    if (!reapedWithin(copy, double(limit.count()), status)) {
        return false;
    }
    copies_.erase(std::remove(copies_.begin(), copies_.end(), copy), copies_.end());
    return true;
}

std::string DisplayRun::onDisplay(const std::string& command) const {
    // UTF-8 output keeps non-ASCII titles comparable, and stderr is discarded so only the listing
    // is parsed.
    return run("DISPLAY=" + display_.name() + " LC_ALL=C.UTF-8 timeout 10 " + command + " 2>/dev/null").output;
}

std::vector<std::string> DisplayRun::stacking() const {
    // An empty title matches every window.
    return windowsTitled("");
}

std::vector<std::string> DisplayRun::windowsTitled(const std::string& title) const {
    // xwininfo lists the root's children from the top of the stack down.
    std::istringstream tree(onDisplay("xwininfo -root -children"));
    // Group 1 is the hex id and group 2 the quoted title; on "(has no name)" group 2 is unmatched,
    // so it never equals a non-empty title. For example, `  0x400001 "xterm": (...)` yields
    // 0x400001 with title xterm.
    static const std::regex child(R"re(^\s+(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)):)re");
    std::vector<std::string> ids;
    std::string line;
    while (std::getline(tree, line)) {
        std::smatch match;
        if (std::regex_search(line, match, child) && (title.empty() || match[2] == title)) {
            ids.push_back(match[1]);
        }
    }
    return ids;
}

}  // namespace talvo::e2e
