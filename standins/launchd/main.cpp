// talvo-launchd: the stand-in service manager. Runs as root inside the
// sandbox until terminated; then it stops every job it started.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "standins/launchd/ServiceManagerDaemon.hpp"

namespace {

std::atomic<bool> stopping{false};

void requestStop(int) {
    stopping.store(true);
}

}  // namespace

int main(int argc, char**) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: talvo-launchd\n");
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "talvo-launchd: must run as root\n");
        return 2;
    }
    ::umask(022);
    struct sigaction action {};
    action.sa_handler = requestStop;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    try {
        talvo::standin::ServiceManagerDaemon daemon({}, talvo::standin::Settings());
        daemon.serve(stopping);
        // Threads that still wait on a job's exit must not meet destroyed
        // state: leave without running destructors.
        std::_Exit(0);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "talvo-launchd: %s\n", error.what());
        std::_Exit(1);
    }
}
