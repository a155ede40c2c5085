// How fast the desktop app opens its window and how much memory it holds
// once idle, over a state with an installed connection. Runs inside the
// sandbox, as root:
//
//   scripts/sandbox build/bench/bench_app_start
//
// The driver bundle takes the app's place for the run: its "model-install"
// installs a connection as the app does, and its "window-start" runs the
// app's own application object and window offscreen, printing when the
// window first painted and its resident memory once the state read has
// finished and the app has been idle for half a second. This program times
// from just before it starts the process to that first paint.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/UniqueFd.hpp"
#include "platform/SystemPaths.hpp"
#include "bench/Spawn.hpp"
#include "tests/e2e/SandboxSupport.hpp"
#include "tests/support/TestAccessCodes.hpp"

namespace talvo::e2e {
namespace {

const std::string driverPath = std::string(app) + "/Contents/MacOS/Talvo IP";
const std::string originalApp = "/Applications/.Talvo IP.app.original";

using Clock = std::chrono::steady_clock;

nlohmann::json driver(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), driverPath);
    const CommandResult result = spawn(arguments, ownerUid);
    const auto printed = nlohmann::json::parse(result.output, nullptr, false);
    if (!printed.is_object()) {
        std::fprintf(stderr, "bench_app_start: %s failed: %s\n", arguments[1].c_str(), result.output.c_str());
        return nlohmann::json::object();
    }
    return printed;
}

void restore() {
    run("/bin/sh " + shellQuote(script) + " uninstall");
    run("rm -rf " + shellQuote(std::string(ownerHome) + "/Library"));
    run("rm -rf " + shellQuote(app) + " && mv " + shellQuote(originalApp) + " " + shellQuote(app));
}

}  // namespace
}  // namespace talvo::e2e

int main(int argc, char** argv) {
    using namespace talvo::e2e;
    namespace test = talvo::test;
    struct stat info {};
    if (::geteuid() != 0 || ::stat(std::string(talvo::paths::serviceManagerSocket).c_str(), &info) != 0) {
        std::fprintf(stderr, "usage: scripts/sandbox build/bench/bench_app_start [RUNS]\n");
        return 2;
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    run("mv " + shellQuote(app) + " " + shellQuote(originalApp));
    run("cp -a " + shellQuote(TALVO_DRIVER_BUNDLE) + " /Applications/ && chown -R 0:0 " + shellQuote(app));
    writeSetting("prompt-answer", "allow");

    const test::Codes codes = test::codesFor("127.0.0.2", "127.0.0.2");
    const auto installed = driver({"model-install", codes.node, codes.user});
    if (!installed.value("installed", false)) {
        std::fprintf(stderr, "bench_app_start: the install failed: %s\n", installed.dump().c_str());
        restore();
        return 1;
    }
    std::vector<double> shown;
    std::vector<long> resident;
    std::vector<long> privately;
    nlohmann::json mappings;
    for (int index = 0; index < runs; ++index) {
        const long long start =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        const auto started = driver({"window-start"});
        if (!started.value("installed", false) || started.value("shownAt", 0LL) == 0) {
            std::fprintf(stderr, "bench_app_start: the launch failed: %s\n", started.dump().c_str());
            restore();
            return 1;
        }
        shown.push_back(double(started.value("shownAt", 0LL) - start) / 1e6);
        resident.push_back(started.value("residentKiB", 0L));
        privately.push_back(started.value("dirtyKiB", 0L));
        mappings = started["residentByMapping"];
    }
    restore();

    std::sort(shown.begin(), shown.end());
    std::sort(resident.begin(), resident.end());
    std::sort(privately.begin(), privately.end());
    std::printf("runs: %d\n", runs);
    std::printf("window shown: median %.1f ms, best %.1f ms, worst %.1f ms (goal 300 ms)\n", shown[shown.size() / 2],
                shown.front(), shown.back());
    std::printf("resident when idle: median %.1f MB, worst %.1f MB (goal 45 MB)\n",
                double(resident[resident.size() / 2]) / 1024, double(resident.back()) / 1024);
    std::printf("of which private dirty (written by the process): median %.1f MB\n",
                double(privately[privately.size() / 2]) / 1024);
    std::printf("largest resident mappings of the last run:\n");
    for (const auto& mapping : mappings) {
        std::printf("  %8.1f MB  %s\n", mapping[1].get<double>() / 1024, mapping[0].get<std::string>().c_str());
    }
    return 0;
}
