// How long "--connection-status" of the real app takes beside the children
// it cannot do without: lsof for each port, and ps and launchctl for a port
// someone listens on, run one after another as the command runs them. Runs
// inside the sandbox, as root:
//
//   scripts/sandbox build/bench/bench_support_status [RUNS]
//
// The driver bundle makes the first installation, then the real bundle comes
// back; the command and its children then run as the owner, one after the
// other, RUNS times (25 by default), and the medians are compared. The app's bare start and
// exit is timed beside them, to tell the start from the command's own work.
// TALVO_BENCH_TRACE, when set, is a command (strace, perf record, ...) that
// one more run of the status goes through, as the owner.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/Spawn.hpp"
#include "TalvoMac/runtime/RunProcess.hpp"
#include "platform/SystemPaths.hpp"
#include "tests/support/TestAccessCodes.hpp"

namespace talvo::e2e {
namespace {

const std::string mainExecutable = std::string(app) + "/Contents/MacOS/Talvo IP";
const std::string originalApp = "/Applications/.Talvo IP.app.original";

using Clock = std::chrono::steady_clock;

double millisecondsOf(const std::vector<std::string>& arguments, CommandResult& result) {
    const auto start = Clock::now();
    result = spawn(arguments, ownerUid);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The status command's own children, one after another and started as it
// starts them: through the app's process runner, in a process of the
// owner's, lsof for each port and, for a port someone listens on, ps and
// launchctl. Their total in milliseconds; negative when one failed.
double childrenInTurn() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        double total = becomeUser(ownerUid) ? 0 : -1;
        const auto timed = [&](std::string_view tool, const std::vector<std::string>& arguments) {
            const auto start = Clock::now();
            talvo::CommandResult result = talvo::runProcess(std::filesystem::path(tool), arguments, true, 5, {});
            total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            return result;
        };
        for (const int port : {7890, 7891}) {
            if (total < 0) {
                break;
            }
            const talvo::CommandResult listed = timed(
                talvo::paths::lsof, {"-nP", "-a", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-Fpn"});
            const std::string output(listed.data.begin(), listed.data.end());
            if (listed.status == 1 && output.empty()) {
                continue;
            }
            const auto at = output.find('p');
            if (listed.status != 0 || at == std::string::npos) {
                total = -1;
                break;
            }
            const std::string pid = output.substr(at + 1, output.find('\n', at) - at - 1);
            timed(talvo::paths::ps, {"-p", pid, "-o", "lstart=", "-o", "comm="});
            timed(talvo::paths::launchctl, {"print", "system/com.talvo.ip.connection"});
        }
        const ssize_t written = ::write(ends[1], &total, sizeof total);
        ::_exit(written == sizeof total ? 0 : 1);
    }
    ::close(ends[1]);
    double total = -1;
    if (::read(ends[0], &total, sizeof total) != sizeof total) {
        total = -1;
    }
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return total;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void restoreSandbox() {
    run("/bin/sh " + shellQuote(script) + " uninstall");
    run("rm -rf " + shellQuote(std::string(ownerHome) + "/Library"));
    run("rm -rf " + shellQuote(app) + " && mv " + shellQuote(originalApp) + " " + shellQuote(app));
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_support_status: %s\n", what.c_str());
    restoreSandbox();
    std::exit(1);
}

}  // namespace
}  // namespace talvo::e2e

int main(int argc, char** argv) {
    using namespace talvo::e2e;
    struct stat info {};
    const int runs = argc > 1 ? std::atoi(argv[1]) : 25;
    if (::geteuid() != 0 || ::stat(std::string(talvo::paths::serviceManagerSocket).c_str(), &info) != 0 || runs < 1) {
        std::fprintf(stderr, "usage: scripts/sandbox build/bench/bench_support_status [RUNS]\n");
        return 2;
    }
    run("mv " + shellQuote(app) + " " + shellQuote(originalApp));
    run("cp -a " + shellQuote(TALVO_DRIVER_BUNDLE) + " /Applications/ && chown -R 0:0 " + shellQuote(app));
    writeSetting("prompt-answer", "allow");
    const auto codes = talvo::test::codesFor("127.0.0.2", "127.0.0.2");
    const CommandResult installed = spawn({mainExecutable, "install", codes.node, codes.user}, ownerUid);
    if (nlohmann::json::parse(installed.output, nullptr, false).value("outcome", "") != "done") {
        fail("the first installation failed: " + installed.output);
    }
    run("rm -rf " + shellQuote(app) + " && cp -a " + shellQuote(originalApp) + " " + shellQuote(app));
    // The core ran from the driver bundle's deleted copy; the installer's
    // restart runs the real bundle's.
    const pid_t driverCore = waitForListener(7890, 10);
    if (spawn({"/bin/sh", std::string(script), "restart"}).status != 0) {
        fail("the restart failed");
    }
    for (int wait = 0; listenerPid(7890) == 0 || listenerPid(7890) == driverCore; ++wait) {
        if (wait > 400) {
            fail("the restarted core does not listen on 7890");
        }
        ::usleep(50000);
    }

    const std::vector<std::string> lsof{std::string(talvo::paths::lsof), "-nP", "-a", "-iTCP:7890", "-sTCP:LISTEN",
                                        "-Fpn"};
    std::vector<double> lsofTimes;
    std::vector<double> childrenTimes;
    std::vector<double> statusTimes;
    // The app's start and exit alone: refused arguments end it before any
    // runtime exists.
    std::vector<double> startTimes;
    for (int index = 0; index < runs; ++index) {
        CommandResult result;
        lsofTimes.push_back(millisecondsOf(lsof, result));
        if (result.status != 0) {
            fail("lsof failed");
        }
        const double children = childrenInTurn();
        if (children < 0) {
            fail("a child of the status failed");
        }
        childrenTimes.push_back(children);
        statusTimes.push_back(millisecondsOf({mainExecutable, "--connection-status"}, result));
        if (result.status != 0 ||
            !nlohmann::json::parse(result.output, nullptr, false).value("ownedListener", false)) {
            fail("--connection-status failed: " + result.output);
        }
        startTimes.push_back(millisecondsOf({mainExecutable, "--connection-status", "--refused"}, result));
        if (result.status != 2) {
            fail("refused arguments were not refused");
        }
    }
    if (const char* trace = std::getenv("TALVO_BENCH_TRACE")) {
        // One more run under the given tracer, for a profile.
        run(std::string(trace) + " " + shellQuote(mainExecutable) + " --connection-status", ownerUid);
    }
    restoreSandbox();

    const double childrenMedian = median(childrenTimes);
    const double statusMedian = median(statusTimes);
    std::printf("runs: %d (medians)\n", runs);
    std::printf("lsof alone:          %7.1f ms\n", median(lsofTimes));
    std::printf("its children in turn:%7.1f ms (lsof, ps, launchctl for each port listened on)\n", childrenMedian);
    std::printf("--connection-status: %7.1f ms\n", statusMedian);
    const double startMedian = median(startTimes);
    std::printf("app start alone:     %7.1f ms (refused arguments)\n", startMedian);
    std::printf("beyond its children: %7.1f ms (goal: at most 10 ms)\n", statusMedian - childrenMedian);
    std::printf("beyond its start and its children: %7.1f ms\n", statusMedian - childrenMedian - startMedian);
    return 0;
}
