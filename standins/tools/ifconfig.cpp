// /sbin/ifconfig stand-in: "ifconfig -a" prints macOS's interface text from
// the sandbox's base text and the routing interfaces of running proxy cores.
#include <cstdio>
#include <string>
#include <string_view>

#include "standins/support/NetworkTables.hpp"
#include "standins/support/Settings.hpp"

int main(int argc, char** argv) {
    if (argc != 2 || std::string_view(argv[1]) != "-a") {
        std::fprintf(stderr, "ifconfig: only \"-a\" is supported here\n");
        return 1;
    }
    talvo::standin::Settings settings;
    auto base = settings.read("ifconfig");
    if (!base) {
        std::fprintf(stderr, "ifconfig: the interfaces are unavailable\n");
        return 1;
    }
    auto interfaces = talvo::standin::liveRoutingInterfaces(talvo::standin::routingInterfacesDirectory());
    std::fputs(talvo::standin::ifconfigText(*base, interfaces).c_str(), stdout);
    return 0;
}
