// The management script drives the connection daemon through the stand-in
// service manager; the daemon's launcher runs the proxy core on the owner's
// committed configuration, which holds 127.0.0.1:7890.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/ServiceManager.hpp"
#include "tests/e2e/SandboxSupport.hpp"

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;

class ManagementScriptTest : public ConnectionDaemonTest {
protected:
    static int action(std::string_view word) {
        return run("/bin/sh " + shellQuote(script) + " " + std::string(word)).status;
    }
    static ServiceStatus legacyStatus() { return LaunchdServiceManager().legacyStatus(connectionPlist); }
};

TEST_F(ManagementScriptTest, StartInstallsLoadsAndRunsTheDaemonOnce) {
    EXPECT_EQ(legacyStatus(), ServiceStatus::notRegistered);
    ASSERT_EQ(action("start"), 0);
    EXPECT_TRUE(fs::is_regular_file(connectionPlist));
    pid_t pid = waitForListener(7890, 5);
    ASSERT_NE(pid, 0);
    EXPECT_EQ(printedPid(connectionTarget), pid);
    EXPECT_EQ(legacyStatus(), ServiceStatus::enabled);

    // Running it again changes nothing: same process, same definition.
    auto before = fs::last_write_time(connectionPlist);
    ASSERT_EQ(action("start"), 0);
    EXPECT_EQ(printedPid(connectionTarget), pid);
    EXPECT_EQ(fs::last_write_time(connectionPlist), before);
}

TEST_F(ManagementScriptTest, RestartEndsTheOldProcessBeforeTheNewOneTakesThePort) {
    ASSERT_EQ(action("start"), 0);
    pid_t first = waitForListener(7890, 5);
    ASSERT_NE(first, 0);
    ASSERT_EQ(action("restart"), 0);
    // The core exits at once when 7890 is still taken, so a listener with a
    // new pid proves the old one was gone first.
    pid_t second = waitForListener(7890, 5);
    EXPECT_NE(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(printedPid(connectionTarget), second);
    EXPECT_NE(::kill(first, 0), 0);
}

TEST_F(ManagementScriptTest, StopUnloadsButKeepsTheDefinition) {
    ASSERT_EQ(action("start"), 0);
    ASSERT_NE(waitForListener(7890, 5), 0);
    ASSERT_EQ(action("stop"), 0);
    EXPECT_TRUE(waitForNoListener(7890, 1));
    EXPECT_EQ(printedPid(connectionTarget), 0);
    EXPECT_EQ(run("launchctl print system/com.talvo.ip.connection >/dev/null 2>&1").status, 113);
    EXPECT_TRUE(fs::exists(connectionPlist));
    EXPECT_EQ(legacyStatus(), ServiceStatus::notFound);
    EXPECT_EQ(action("stop"), 0);

    // A listed but unloaded job is loaded and started again by restart.
    ASSERT_EQ(action("restart"), 0);
    EXPECT_NE(waitForListener(7890, 5), 0);
    EXPECT_EQ(legacyStatus(), ServiceStatus::enabled);
}

TEST_F(ManagementScriptTest, UninstallRemovesTheDefinitionAndRepeats) {
    ASSERT_EQ(action("start"), 0);
    ASSERT_NE(waitForListener(7890, 5), 0);
    ASSERT_EQ(action("uninstall"), 0);
    EXPECT_FALSE(fs::exists(connectionPlist));
    EXPECT_TRUE(waitForNoListener(7890, 1));
    EXPECT_EQ(legacyStatus(), ServiceStatus::notRegistered);
    EXPECT_EQ(action("uninstall"), 0);
    EXPECT_EQ(action("stop"), 0);
}

TEST_F(ManagementScriptTest, RestartWithoutADefinitionFails) {
    EXPECT_NE(action("restart"), 0);
    EXPECT_FALSE(fs::exists(connectionPlist));
}

TEST_F(ManagementScriptTest, RefusesToRunAsAnotherUserOrWithAnUnknownAction) {
    EXPECT_NE(run("/bin/sh " + shellQuote(script) + " start", ownerUid).status, 0);
    EXPECT_FALSE(fs::exists(connectionPlist));
    EXPECT_NE(action("reload"), 0);
}

}  // namespace
}  // namespace talvo::e2e
