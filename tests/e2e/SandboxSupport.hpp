#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

// What the end-to-end tests share: running commands inside the sandbox,
// acting as its owner user, and changing the sandbox's settings.
namespace talvo::e2e {

inline constexpr uid_t ownerUid = 501;
inline constexpr uid_t strangerUid = 65534;
inline constexpr std::string_view app = "/Applications/Talvo IP.app";
inline constexpr std::string_view script = "/Applications/Talvo IP.app/Contents/Resources/manage-background.sh";
inline constexpr std::string_view connectionTarget = "system/com.talvo.ip.connection";
inline constexpr std::string_view connectionPlist = "/Library/LaunchDaemons/com.talvo.ip.connection.plist";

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
// Waits up to `seconds` for a listener on the port (or for none).
pid_t waitForListener(int port, double seconds);
bool waitForNoListener(int port, double seconds);

std::string shellQuote(std::string_view text);

// Skips the test unless it runs as root inside the sandbox.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override;
};

// With the test job (it holds 127.0.0.1:7890) in the launcher's place; the
// connection daemon is uninstalled after each test.
class ConnectionDaemonTest : public SandboxTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace talvo::e2e
