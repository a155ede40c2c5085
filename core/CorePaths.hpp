#pragma once

#include <string_view>

// The fixed paths the core itself reads or runs. The platform's list of
// every other literal path (platform/SystemPaths.hpp) includes these, so
// each path is written once. On Linux they exist only inside the sandbox
// (scripts/sandbox); components take them as constructor defaults so tests
// can point them at a temporary root.
namespace talvo::paths {

// Root-owned system places: the installation owner record's directory and
// the routing store.
inline constexpr std::string_view installationOwnerDirectory = "/Library/Application Support/TalvoIP";
inline constexpr std::string_view routingStoreDirectory = "/Library/Application Support/TalvoIPRouting";

// The route-table tools the routing preflight runs, with fixed arguments.
inline constexpr std::string_view netstat = "/usr/sbin/netstat";
inline constexpr std::string_view ifconfig = "/sbin/ifconfig";

// The search path handed to every child process the system starts.
inline constexpr std::string_view childSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";

}  // namespace talvo::paths
