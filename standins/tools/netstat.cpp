// /usr/sbin/netstat stand-in: "netstat -rn -f inet|inet6" prints macOS's
// routing table text from the sandbox's base table and the routing
// interfaces that running proxy cores have brought up.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "standins/support/NetworkTables.hpp"
#include "standins/support/Settings.hpp"

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() != 3 || args[0] != "-rn" || args[1] != "-f" || (args[2] != "inet" && args[2] != "inet6")) {
        std::fprintf(stderr, "netstat: only \"-rn -f inet\" and \"-rn -f inet6\" are supported here\n");
        return 1;
    }
    const bool inet6 = args[2] == "inet6";
    talvo::standin::Settings settings;
    auto base = settings.read(inet6 ? "netstat-inet6" : "netstat-inet");
    if (!base) {
        std::fprintf(stderr, "netstat: the routing table is unavailable\n");
        return 1;
    }
    auto interfaces = talvo::standin::liveRoutingInterfaces(talvo::standin::routingInterfacesDirectory());
    std::fputs(talvo::standin::netstatText(*base, interfaces, inet6).c_str(), stdout);
    return 0;
}
