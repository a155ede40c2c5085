#pragma once

#include <string_view>

#include "core/CorePaths.hpp"

// Every literal path of the system in one place, with the core's own paths
// (core/CorePaths.hpp), which the core declares itself. On Linux these paths
// exist only inside the sandbox (scripts/sandbox); components take them as
// constructor defaults so tests can point them at a temporary root.
namespace talvo::paths {

// The installed application and the places inside its bundle.
inline constexpr std::string_view applicationsDirectory = "/Applications";
inline constexpr std::string_view installedApp = "/Applications/Talvo IP.app";
inline constexpr std::string_view userApplicationsPrefix = "/Users/";
inline constexpr std::string_view bundleContents = "Contents";
inline constexpr std::string_view bundleInfoPlist = "Contents/Info.plist";
inline constexpr std::string_view bundleCore = "Contents/Helpers/sing-box";
inline constexpr std::string_view bundleLauncher = "Contents/MacOS/TalvoAgent";
inline constexpr std::string_view bundleRoutingHelper = "Contents/MacOS/TalvoRouting";
inline constexpr std::string_view bundleManagementScript = "Contents/Resources/manage-background.sh";
// Relative to the bundle's "Contents" directory.
inline constexpr std::string_view coreManifest = "Resources/CoreManifest.plist";
inline constexpr std::string_view coreInContents = "Helpers/sing-box";

// Root-owned system places.
inline constexpr std::string_view launchDaemonsDirectory = "/Library/LaunchDaemons";
inline constexpr std::string_view connectionDaemonPlist = "/Library/LaunchDaemons/com.talvo.ip.connection.plist";
inline constexpr std::string_view preferencesDirectory = "/Library/Preferences";
// The network preferences store: services, their proxies, the lock.
inline constexpr std::string_view networkPreferencesDirectory = "/Library/Preferences/SystemConfiguration";
// Managed preferences, one root-owned folder per user name, one file per domain.
inline constexpr std::string_view managedPreferencesDirectory = "/Library/Managed Preferences";

// The per-user private data directory, relative to the user's home.
inline constexpr std::string_view privateDataDirectory = "Library/Application Support/TalvoIP";
// Files in it that the desktop app writes and the connection launcher reads.
inline constexpr std::string_view privateConfigurationFile = "config.json";
inline constexpr std::string_view privateReceiptFile = "receipt.json";
// Where the installing user's home must lie.
inline constexpr std::string_view userHomesPrefix = "/Users/";
// The user's own preferences, one file per domain, relative to the user's home.
inline constexpr std::string_view userPreferencesDirectory = "Library/Preferences";
// The Linux stand-in of the user's keychain, relative to the user's home.
inline constexpr std::string_view userKeychainDirectory = "Library/Keychains/TalvoIP";

// System tools, run by these paths with fixed arguments.
inline constexpr std::string_view lsof = "/usr/sbin/lsof";
inline constexpr std::string_view ps = "/bin/ps";
inline constexpr std::string_view launchctl = "/bin/launchctl";
inline constexpr std::string_view curl = "/usr/bin/curl";
inline constexpr std::string_view profiles = "/usr/bin/profiles";
inline constexpr std::string_view osascript = "/usr/bin/osascript";
inline constexpr std::string_view shell = "/bin/sh";

// The bundle's own service definitions, relative to the bundle directory.
inline constexpr std::string_view bundleLaunchDaemons = "Contents/Library/LaunchDaemons";
inline constexpr std::string_view bundleLaunchAgents = "Contents/Library/LaunchAgents";

// The stand-in service manager: its socket, which any local user may open,
// and its job logs.
inline constexpr std::string_view serviceManagerSocket = "/var/run/talvo-launchd.sock";
inline constexpr std::string_view serviceManagerLogDirectory = "/var/log/talvo-launchd";

// The routing helper's local channel: one Unix stream socket in a directory
// that only root may change, so the socket cannot be swapped, while any
// local user may connect to it.
inline constexpr std::string_view routingChannelDirectory = "/var/run/com.talvo.ip.routing";
inline constexpr std::string_view routingChannelSocket = "/var/run/com.talvo.ip.routing/com.talvo.ip.routing.control";

// The user's runtime directory, "/run/user/<uid>": made by the login
// session, the user's own with mode 0700, so no one else can create a name
// in it. The running copies of the app listen for activation there.
inline constexpr std::string_view userRuntimeDirectoryPrefix = "/run/user/";

// Root-owned settings of the stand-in macOS (console user, the simulated
// administrator prompt's answer, approval of registrations, enrollment, the
// base network tables) and its run-time state (the routing interface the
// stand-in proxy core brings up).
inline constexpr std::string_view standinSettingsDirectory = "/var/db/talvo-standin";
inline constexpr std::string_view standinStateDirectory = "/var/run/talvo-standin";
inline constexpr std::string_view standinToolsDirectory = "/usr/lib/talvo-standins";

// The stand-in macOS's version record; its "ProductVersion" is the system
// version the update feed compares with a release's minimum.
inline constexpr std::string_view systemVersionPlist = "/System/Library/CoreServices/SystemVersion.plist";

// The home handed to the child processes the system starts as root (their
// search path is the core's childSearchPath).
inline constexpr std::string_view rootHome = "/var/root";

}  // namespace talvo::paths
