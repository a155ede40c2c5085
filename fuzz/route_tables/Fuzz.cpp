// The route-table tools' output (netstat -rn for IPv4, for IPv6, ifconfig
// -a), separated by NUL bytes, as the routing preflight judges it.
#include "core/RoutingPreflight.hpp"
#include "core/SystemRoutingError.hpp"
#include "fuzz/support/FuzzTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    const auto [ipv4, ipv6, interfaces] = fuzz::pieces<3>(fuzz::text(data, size));
    fuzz::refusing<SystemRoutingException>([&] { RoutingPreflight::assertRouteTables(ipv4, ipv6, interfaces); });
    RoutingPreflight::hasRoutingInterface({std::string(ipv4), std::string(ipv6), std::string(interfaces)});
    return 0;
}
