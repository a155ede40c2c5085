// How long a first installation and a code replacement take against a bare
// start of the connection daemon, step by step. Runs inside the sandbox, as
// root, the way the end-to-end road tests run the desktop app's stand-in:
//
//   scripts/sandbox build/bench/bench_first_install
//
// The driver bundle takes the app's place for the run; the driver reports
// the time of each step, and this program times the whole run of each
// command and the bare start (the management script's start until the core
// accepts connections on 127.0.0.1:7890).
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/Spawn.hpp"
#include "core/UniqueFd.hpp"
#include "platform/SystemPaths.hpp"
#include "tests/e2e/SandboxSupport.hpp"
#include "tests/support/TestAccessCodes.hpp"

namespace talvo::e2e {
namespace {

const std::string driverPath = std::string(app) + "/Contents/MacOS/Talvo IP";
const std::string originalApp = "/Applications/.Talvo IP.app.original";

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool accepts(int port) {
    const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return socket && ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

struct Run {
    double total = 0;
    nlohmann::json printed;
};

Run driver(const std::string& command, const test::Codes& codes) {
    const auto start = Clock::now();
    const CommandResult result = spawn({driverPath, command, codes.node, codes.user}, ownerUid);
    Run timing{secondsSince(start), nlohmann::json::parse(result.output, nullptr, false)};
    if (!timing.printed.is_object() || timing.printed.value("outcome", "") != "done") {
        std::fprintf(stderr, "bench_first_install: %s failed: %s\n", command.c_str(), result.output.c_str());
        std::exit(1);
    }
    return timing;
}

// The management script's start with the definition absent and the
// configuration committed, until the core accepts a connection.
double bareStart() {
    run("/bin/sh " + shellQuote(script) + " uninstall");
    if (!waitForNoListener(7890, 10)) {
        std::fprintf(stderr, "bench_first_install: the daemon does not stop\n");
        std::exit(1);
    }
    const auto start = Clock::now();
    if (spawn({"/bin/sh", std::string(script), "start"}).status != 0) {
        std::fprintf(stderr, "bench_first_install: start failed\n");
        std::exit(1);
    }
    while (!accepts(7890)) {
        if (secondsSince(start) > 10) {
            std::fprintf(stderr, "bench_first_install: nothing listens after the start\n");
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return secondsSince(start);
}

void report(const char* name, const Run& timing, double bare) {
    std::printf("%s: %.3f s, %.1fx the bare start\n", name, timing.total, timing.total / bare);
    double steps = 0;
    for (const char* step : {"admission", "installation", "check", "apply", "checkConnection", "commit"}) {
        const double seconds = timing.printed["seconds"].value(step, 0.0);
        steps += seconds;
        if (timing.printed["seconds"].contains(step)) {
            std::printf("  %-16s %7.3f s  %5.2fx\n", step, seconds, seconds / bare);
        }
    }
    std::printf("  %-16s %7.3f s  %5.2fx\n", "other", timing.total - steps, (timing.total - steps) / bare);
}

}  // namespace
}  // namespace talvo::e2e

int main() {
    using namespace talvo::e2e;
    namespace test = talvo::test;
    struct stat info {};
    if (::geteuid() != 0 || ::stat(std::string(talvo::paths::serviceManagerSocket).c_str(), &info) != 0) {
        std::fprintf(stderr, "usage: scripts/sandbox build/bench/bench_first_install\n");
        return 2;
    }
    run("mv " + shellQuote(app) + " " + shellQuote(originalApp));
    run("cp -a " + shellQuote(TALVO_DRIVER_BUNDLE) + " /Applications/ && chown -R 0:0 " + shellQuote(app));
    writeSetting("prompt-answer", "allow");

    const Run install = driver("install", test::codesFor("127.0.0.2", "127.0.0.2"));
    const Run replacement = driver("replace", test::codesFor("127.0.0.2", "127.0.0.2", "", "444"));
    const double bare = bareStart();

    run("/bin/sh " + shellQuote(script) + " uninstall");
    run("rm -rf " + shellQuote(std::string(ownerHome) + "/Library"));
    run("rm -rf " + shellQuote(app) + " && mv " + shellQuote(originalApp) + " " + shellQuote(app));

    std::printf("bare daemon start: %.3f s\n", bare);
    report("first install", install, bare);
    report("code replacement", replacement, bare);
    return 0;
}
