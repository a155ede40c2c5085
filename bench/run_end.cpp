// How long scripts/run takes to end once told to, at the moment that was
// its slowest: right after the app's window shows on the virtual display.
// A terminal wrapper such as util-linux `script` kills the run 2 s after its
// TERM, so that is the figure to stay under. Runs on the host, as root, with
// no display reachable and no other scripts/run going:
//
//   build/bench/bench_run_end [rounds]        (default 5)
//
// Each round starts scripts/run, waits for the window, sends TERM to the
// script alone and times until the script has exited; it prints each round
// and the slowest.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            text.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return text;
}

// One round: the seconds from the TERM to the script's end, or a negative
// number when the run did not come up.
double round(const std::string& script) {
    int ends[2];
    if (::pipe(ends) != 0) {
        return -1;
    }
    const pid_t run = ::fork();
    if (run == 0) {
        ::setsid();
        ::dup2(ends[1], STDOUT_FILENO);
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[0]);
        ::unsetenv("DISPLAY");
        ::execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ends[1]);

    // The display's number and cookie, as the run prints them.
    std::string printed;
    std::smatch display;
    std::smatch secret;
    const std::regex displayLine("Xvfb :([0-9]+)");
    const std::regex secretLine("is in (/\\S+)/vnc-password");
    const auto deadline = Clock::now() + 300s;
    while (!(std::regex_search(printed, display, displayLine) && std::regex_search(printed, secret, secretLine)) &&
           Clock::now() < deadline) {
        pollfd entry{ends[0], POLLIN, 0};
        char buffer[4096];
        ssize_t n = 0;
        if (::poll(&entry, 1, 1000) > 0 && (n = ::read(ends[0], buffer, sizeof buffer)) <= 0) {
            break;
        }
        printed.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    const std::string on = "DISPLAY=:" + display[1].str() + " XAUTHORITY='" + secret[1].str() + "/xauthority' ";
    bool shown = false;
    while (!display.empty() && !shown && Clock::now() < deadline) {
        const std::string tree = output(on + "LC_ALL=C.UTF-8 xwininfo -root -tree 2>/dev/null");
        std::smatch window;
        shown = std::regex_search(tree, window, std::regex("(0x[0-9a-f]+) \"Talvo IP · 连接设置\"")) &&
                output(on + "xwininfo -id " + window[1].str() + " 2>/dev/null").find("IsViewable") != std::string::npos;
        if (!shown) {
            std::this_thread::sleep_for(20ms);
        }
    }

    const auto told = Clock::now();
    ::kill(run, SIGTERM);
    // What the run still writes goes nowhere it could wait on.
    std::thread drain([fd = ends[0]] {
        char buffer[4096];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    });
    ::waitpid(run, nullptr, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - told).count();
    drain.join();
    ::close(ends[0]);
    return shown ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_run_end: scripts/run starts the stand-in macOS, which needs root.\n");
        return 77;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    double slowest = 0;
    for (int i = 1; i <= rounds; ++i) {
        const double seconds = round(TALVO_RUN_SCRIPT);
        if (seconds < 0) {
            std::fprintf(stderr, "round %d: the run's window did not show\n", i);
            return 1;
        }
        slowest = std::max(slowest, seconds);
        std::printf("round %d: scripts/run ended %.2f s after its TERM, right after the window showed\n", i, seconds);
        std::fflush(stdout);
    }
    std::printf("slowest of %d: %.2f s (a terminal wrapper kills at 2.00 s)\n", rounds, slowest);
    return 0;
}
