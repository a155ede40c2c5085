#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/CorePaths.hpp"

namespace talvo {

// Reads the machine's route tables and interfaces with the system's own
// tools and judges them as text: whether another network tool already owns
// the ranges the routing core would take, and whether the routing core's
// TUN interface is up with all its routes. It keeps no state beyond the
// tools' paths, which tests point at stand-ins.
class RoutingPreflight {
public:
    // The complete output of each tool, unchanged.
    struct Snapshot {
        std::string ipv4;        // netstat -rn -f inet
        std::string ipv6;        // netstat -rn -f inet6
        std::string interfaces;  // ifconfig -a

        bool operator==(const Snapshot&) const = default;
    };

    explicit RoutingPreflight(std::string netstat = std::string(paths::netstat),
                              std::string ifconfig = std::string(paths::ifconfig));

    // Runs the three tools in turn; the first failure ends it and no partial
    // snapshot is returned. Throws SystemRoutingError::unavailable, or
    // std::system_error when a tool cannot be started.
    Snapshot snapshot() const;

    // Throws SystemRoutingError::networkConflict when the tables cannot be
    // judged, when another tool already splits the default route or owns it
    // through a tunnel or dial-up interface, or when the TUN's address ranges
    // are already in use.
    static void assertRouteTables(std::string_view ipv4, std::string_view ipv6, std::string_view interfaces);

    // True when each of the four route prefixes has exactly one row, all four
    // through the same utun interface, and both TUN addresses are present.
    static bool hasRoutingInterface(const Snapshot& snapshot);

    // Runs one tool with a fixed environment (PATH and LANG=C only), standard
    // input and error on the null device and no other inherited descriptor,
    // and returns its standard output. Fails with
    // SystemRoutingError::unavailable when the tool takes longer than three
    // seconds, prints more than 256 KiB, exits other than with status 0 or
    // prints text that is not UTF-8; the child is always reaped. Throws
    // std::system_error when the tool cannot be started.
    static std::string run(const std::string& executable, const std::vector<std::string>& arguments);

private:
    const std::string netstat_;
    const std::string ifconfig_;
};

}  // namespace talvo
