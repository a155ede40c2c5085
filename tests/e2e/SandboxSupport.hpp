#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/AccessProfile.hpp"

// What the end-to-end tests share: running commands inside the sandbox,
// acting as its owner user, and changing the sandbox's settings.
namespace talvo::e2e {

inline constexpr uid_t ownerUid = 501;
inline constexpr uid_t strangerUid = 65534;
inline constexpr std::string_view app = "/Applications/Talvo IP.app";
inline constexpr std::string_view script = "/Applications/Talvo IP.app/Contents/Resources/manage-background.sh";
inline constexpr std::string_view connectionTarget = "system/com.talvo.ip.connection";
inline constexpr std::string_view connectionPlist = "/Library/LaunchDaemons/com.talvo.ip.connection.plist";
inline constexpr std::string_view ownerName = "talvo";
inline constexpr std::string_view ownerHome = "/Users/talvo";
inline constexpr std::string_view privateDirectory = "/Users/talvo/Library/Application Support/TalvoIP";
inline constexpr std::string_view installedCore = "/Applications/Talvo IP.app/Contents/Helpers/sing-box";

struct CommandResult {
    int status = -1;  // exit status, or 128 + signal
    std::string output;
};

// Runs `command` with /bin/sh, standard output captured; as `uid` when not 0.
CommandResult run(const std::string& command, uid_t uid = 0);

// Runs `body` in a child process as `uid` (with its groups) and returns the
// child's exit status: what the body returns.
int asUser(uid_t uid, const std::function<int()>& body);

void writeSetting(std::string_view name, std::string_view value);

// The "pid = N" of launchctl print, or 0.
pid_t printedPid(std::string_view target);
// The one process listening on 127.0.0.1:port as lsof reports it, or 0.
pid_t listenerPid(int port);
// Asks `done` every 50 ms until it holds or `seconds` have passed; whether it held.
bool pollFor(double seconds, const std::function<bool()>& done);
// Waits up to `seconds` for the child to end and reaps it, its wait status in
// `status`; whether it ended.
bool reapedWithin(pid_t child, double seconds, int& status);
// Ends a child of this process: TERM, then, after `seconds`, KILL to it and
// to its process group when it leads one; reaped either way.
void endChild(pid_t child, double seconds);
// Waits up to `seconds` for a listener on the port (or for none).
pid_t waitForListener(int port, double seconds);
bool waitForNoListener(int port, double seconds);

std::string shellQuote(std::string_view text);

// A profile for a node on 127.0.0.2 with a real certificate pinned (the
// sandbox's IP-echo certificate); the proxy core leaves from that address.
AccessProfile sandboxProfile();

// Commits, as the owner, what the desktop app leaves for the connection
// launcher: the private data directory (0700), "config.json" holding
// `configuration` and "receipt.json" owning the service with the
// configuration's hash, both 0600. `receiptMembers`, when given, are added
// to the receipt's JSON object (`"uninstalling":true`).
void commitConfiguration(const std::string& configuration, const std::string& receiptMembers = "");
// The committed configuration of sandboxProfile() without software routing.
std::string committedConfiguration();
// Removes the owner's private data directory and everything in it.
void removePrivateFiles();
// Whether a process holds the app's single-instance lock, "ui.lock" in the
// owner's private data directory.
bool instanceLockHeld();

// Skips the test unless it runs as root inside the sandbox.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override;
};

// With a committed configuration in the owner's private data directory, so
// the daemon's launcher runs the proxy core on 127.0.0.1:7890; the
// connection daemon is uninstalled and the private files are removed after
// each test.
class ConnectionDaemonTest : public SandboxTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace talvo::e2e
