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
// from just before it starts the process to that first paint. Then the real
// bundle comes back and the app itself starts as a user starts it, its
// window module loaded; its resident memory is read once its CPU time has
// stood still for a second.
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
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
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

const std::string mainExecutable = std::string(app) + "/Contents/MacOS/Talvo IP";
const std::string originalApp = "/Applications/.Talvo IP.app.original";

using Clock = std::chrono::steady_clock;

nlohmann::json driver(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), mainExecutable);
    const CommandResult result = spawn(arguments, ownerUid);
    const auto printed = nlohmann::json::parse(result.output, nullptr, false);
    if (!printed.is_object()) {
        std::fprintf(stderr, "bench_app_start: %s failed: %s\n", arguments[1].c_str(), result.output.c_str());
        return nlohmann::json::object();
    }
    return printed;
}

// The user time plus system time of a process so far, in clock ticks; -1
// once it is gone.
long long cpuTicksOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold spaces, from the
    // state on: utime and stime are the 12th and 13th of them.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long ticks = 0;
    for (int index = 0; index < 13 && fields >> field; ++index) {
        if (index >= 11) {
            ticks += std::atoll(field.c_str());
        }
    }
    return ticks;
}

long residentKiBOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// Starts the installed app itself as the owner, offscreen, as a user starts
// it (its window module loaded), and returns its resident KiB once its CPU
// time has stood still for a second; -1 when it ended or never settled.
long residentOfTheApp() {
    const pid_t child = ::fork();
    if (child == 0) {
        if (!becomeUser(ownerUid)) {
            ::_exit(120);
        }
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(quiet, STDERR_FILENO);
        ::execl(mainExecutable.c_str(), mainExecutable.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    long resident = -1;
    long long last = -1;
    int still = 0;
    for (int look = 0; look < 300 && resident < 0; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long long ticks = cpuTicksOf(child);
        if (ticks < 0 || ::waitpid(child, nullptr, WNOHANG) == child) {
            return -1;
        }
        still = ticks == last ? still + 1 : 0;
        last = ticks;
        if (still >= 10) {
            resident = residentKiBOf(child);
        }
    }
    ::kill(child, SIGTERM);
    if (!pollFor(5, [&] { return ::waitpid(child, nullptr, WNOHANG) == child; })) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    return resident;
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
    // The app itself over the same state: the real bundle back in place,
    // and the core restarted from it, as the installer's restart would.
    run("rm -rf " + shellQuote(app) + " && cp -a " + shellQuote(originalApp) + " " + shellQuote(app));
    spawn({"/bin/sh", std::string(script), "restart"});
    waitForListener(7890, 20);
    std::vector<long> appResident;
    for (int index = 0; index < runs; ++index) {
        const long kib = residentOfTheApp();
        if (kib < 0) {
            std::fprintf(stderr, "bench_app_start: the app did not settle\n");
            restore();
            return 1;
        }
        appResident.push_back(kib);
    }
    restore();
    std::sort(appResident.begin(), appResident.end());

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
    std::printf("the app itself, window module loaded, resident when idle: median %.1f MB, worst %.1f MB\n",
                double(appResident[appResident.size() / 2]) / 1024, double(appResident.back()) / 1024);
    std::printf("largest resident mappings of the last run:\n");
    for (const auto& mapping : mappings) {
        std::printf("  %8.1f MB  %s\n", mapping[1].get<double>() / 1024, mapping[0].get<std::string>().c_str());
    }
    return 0;
}
