// sing-box: the stand-in proxy core. "check -c P" exits 0 exactly for the
// configurations this system writes and 1 otherwise; "run -c P" serves the
// configuration until terminated. It prints no configuration value, so a
// password never reaches a log.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "standins/sing-box/CoreConfiguration.hpp"
#include "standins/sing-box/ProxyServer.hpp"
#include "standins/support/NetworkTables.hpp"
#include "standins/support/ProcessInfo.hpp"

namespace {

int usage() {
    std::fprintf(stderr, "usage: sing-box check -c <path> | sing-box run -c <path> | sing-box version\n");
    return 1;
}

// Blocks the ending signals in every thread, so the main thread alone takes
// them with sigwait and the process ends at once.
sigset_t endingSignals() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGTERM);
    ::sigaddset(&set, SIGINT);
    ::sigaddset(&set, SIGHUP);
    return set;
}

int run(const talvo::standin::CoreConfiguration& configuration) {
    sigset_t ending = endingSignals();
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> interfaces;
    const auto directory = talvo::standin::routingInterfacesDirectory();
    auto dropInterfaces = [&] {
        for (const auto& name : interfaces)
            talvo::standin::removeRoutingInterface(directory, name);
    };
    try {
        for (const auto& tun : configuration.tun) {
            talvo::standin::RoutingInterface interface;
            interface.pid = ::getpid();
            interface.startTicks = talvo::standin::processStartTicks(::getpid()).value_or(0);
            interface.mtu = tun.mtu;
            interface.addresses = tun.addresses;
            interface.routes = tun.routes;
            interfaces.push_back(talvo::standin::addRoutingInterface(directory, interface));
        }
        talvo::standin::startMixedInbounds(configuration);
    } catch (const std::exception& error) {
        dropInterfaces();
        std::fprintf(stderr, "FATAL start service: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "INFO sing-box stand-in started\n");
    int signal = 0;
    ::sigwait(&ending, &signal);
    dropInterfaces();
    std::fprintf(stderr, "INFO sing-box stand-in stopped\n");
    std::fflush(stderr);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "version") {
        std::puts("sing-box version 1.13.18 (stand-in)");
        return 0;
    }
    if (argc != 4 || std::string_view(argv[2]) != "-c")
        return usage();
    const std::string_view command = argv[1];
    if (command != "check" && command != "run")
        return usage();
    talvo::standin::CoreConfiguration configuration;
    try {
        configuration = talvo::standin::CoreConfiguration::read(argv[3]);
    } catch (const talvo::standin::InvalidConfiguration& error) {
        std::fprintf(stderr, "FATAL decode config: %s\n", error.what());
        return 1;
    }
    if (command == "check")
        return 0;
    return run(configuration);
}
