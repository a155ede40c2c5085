// The route-table tools' output (netstat -rn for IPv4, for IPv6, ifconfig
// -a), separated by NUL bytes, as the routing preflight judges it.
#include "core/RoutingPreflight.hpp"
#include "core/SystemRoutingError.hpp"
#include "fuzz/support/FuzzTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    // Named pieces rather than a structured binding: clang before 16 cannot
    // capture one in a lambda.
    const auto tables = fuzz::pieces<3>(fuzz::text(data, size));
    const std::string_view ipv4 = tables[0], ipv6 = tables[1], interfaces = tables[2];
    fuzz::refusing<SystemRoutingException>([&] { RoutingPreflight::assertRouteTables(ipv4, ipv6, interfaces); });
    RoutingPreflight::hasRoutingInterface({std::string(ipv4), std::string(ipv6), std::string(interfaces)});
    return 0;
}
