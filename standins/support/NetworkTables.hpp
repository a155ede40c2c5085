#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/SystemPaths.hpp"

// The stand-in route tables and interfaces. The sandbox writes the base
// tables (macOS's netstat and ifconfig text, without any tunnel); the
// stand-in proxy core adds its routing interface while it runs, as a small
// record that names its process, so a core that died leaves nothing behind.
// netstat and ifconfig print the base text with the live interfaces added.
namespace talvo::standin {

struct RoutingInterface {
    std::string name;  // "utun4"
    pid_t pid = 0;
    unsigned long long startTicks = 0;
    int mtu = 1500;
    std::vector<std::string> addresses;  // "198.18.240.1/30", "fd6e:7e76:656e::1/126"
    std::vector<std::string> routes;     // "0.0.0.0/1", "::/1", ...
};

std::filesystem::path routingInterfacesDirectory();

// Records the interface under a free "utunN" name for the calling process
// and returns that name. Throws std::runtime_error when it cannot.
std::string addRoutingInterface(const std::filesystem::path& directory, RoutingInterface interface);
void removeRoutingInterface(const std::filesystem::path& directory, const std::string& name) noexcept;

// The interfaces whose process still runs, by name.
std::vector<RoutingInterface> liveRoutingInterfaces(const std::filesystem::path& directory, uid_t trustedOwner = 0);

// "netstat -rn -f inet" (inet6 false) or "-f inet6" (true): the base text
// followed by one row per route of each interface.
std::string netstatText(const std::string& base, const std::vector<RoutingInterface>& interfaces, bool inet6);

// "ifconfig -a": the base text followed by one block per interface.
std::string ifconfigText(const std::string& base, const std::vector<RoutingInterface>& interfaces);

}  // namespace talvo::standin
