// A second copy of the app, started by the owner while the first one runs
// on the display, brings the first one's window forward through the channel
// in the owner's runtime directory, which the stand-in macOS makes as a
// login session would.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/DisplayRun.hpp"
#include "tests/e2e/SandboxSupport.hpp"

namespace talvo::e2e {
namespace {

using namespace std::chrono_literals;

const std::string runtimeDirectory = "/run/user/501";

using SecondCopyTest = SandboxTest;

TEST_F(SecondCopyTest, TheOwnersRuntimeDirectoryIsTheOwnersAlone) {
    struct stat status {};
    ASSERT_EQ(::lstat(runtimeDirectory.c_str(), &status), 0) << runtimeDirectory;
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, ownerUid);
    EXPECT_EQ(status.st_gid, ownerUid);
    EXPECT_EQ(status.st_mode & 07777, 0700U);
}

TEST_F(SecondCopyTest, BringsTheFirstWindowForwardAndLeavesTheFirstCopyRunning) {
    removePrivateFiles();
    DisplayRun display;
    ASSERT_TRUE(display.displayUp()) << "Xvfb did not start";
    const pid_t first = display.startCopy();
    std::vector<std::string> windows;
    ASSERT_TRUE(pollFor(60, [&] {
        windows = display.windowsTitled(DisplayRun::windowTitle);
        return instanceLockHeld() && !windows.empty();
    })) << "the first copy never showed its window";
    ASSERT_EQ(windows.size(), 1U);
    const std::string window = windows.front();
    EXPECT_TRUE(pollFor(10, [&] {
        struct stat status {};
        return ::lstat((runtimeDirectory + "/com.talvo.ip.prototype.activate").c_str(), &status) == 0 &&
               S_ISSOCK(status.st_mode);
    })) << "the first copy listens for a second one nowhere";

    // Another program's window above it, as a window that took the front.
    const std::string name = display.name();
    const pid_t cover = ::fork();
    ASSERT_GE(cover, 0);
    if (cover == 0) {
        ::execlp("xmessage", "xmessage", "-display", name.c_str(), "-name", "talvo-cover", "cover",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Smaller is higher.
    const auto height = [&](const std::string& id) {
        const auto stack = display.stacking();
        return std::find(stack.begin(), stack.end(), id) - stack.begin();
    };
    std::string coverWindow;
    const bool covered = pollFor(20, [&] {
        const auto covers = display.windowsTitled("talvo-cover");
        coverWindow = covers.empty() ? "" : covers.front();
        return !coverWindow.empty() && height(coverWindow) < height(window);
    });

    const pid_t second = display.startCopy();
    const bool forward = covered && pollFor(30, [&] { return height(window) < height(coverWindow); });
    // The second copy shows its own window beside, and keeps out of the way.
    const bool secondShown = pollFor(30, [&] { return display.windowsTitled(DisplayRun::windowTitle).size() == 2; });
    int status = 0;
    const bool secondEnded = display.end(second, SIGTERM, 30s, status);
    const bool firstStays = display.running(first) && instanceLockHeld() &&
                            display.windowsTitled(DisplayRun::windowTitle) == std::vector<std::string>{window};

    ::kill(cover, SIGTERM);
    ::waitpid(cover, nullptr, 0);
    const bool firstEnded = display.end(first, SIGTERM, 30s, status);
    removePrivateFiles();

    EXPECT_TRUE(covered) << "the other window never stood above the app's";
    EXPECT_TRUE(forward) << "the first window was not brought forward";
    EXPECT_TRUE(secondShown);
    EXPECT_TRUE(secondEnded) << "the second copy did not end";
    EXPECT_TRUE(firstStays) << "the first copy did not outlast the second";
    EXPECT_TRUE(firstEnded);
}

}  // namespace
}  // namespace talvo::e2e
