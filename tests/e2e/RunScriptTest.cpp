// What scripts/run starts inside the sandbox (the app as the owner, on the
// display handed in) brings the app up far enough to hold its
// single-instance lock, and all of it ends again when the script is told to
// stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/UniqueFd.hpp"
#include "tests/e2e/SandboxSupport.hpp"
#include "tests/e2e/VirtualDisplay.hpp"

namespace talvo::e2e {
namespace {

using namespace std::chrono_literals;

const std::string lockPath = std::string(privateDirectory) + "/ui.lock";

// True while another process holds the lock exclusively.
bool lockHeld() {
    const UniqueFd file(::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file)
        return false;
    return ::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Waits for the child up to `limit`; true when it has ended.
bool reaped(pid_t pid, std::chrono::seconds limit, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

using RunScriptTest = SandboxTest;

TEST_F(RunScriptTest, TheAppStartedOnXvfbHoldsItsLockAndEndsWithTheScript) {
    removePrivateFiles();
    // The display the outside part would hand in.
    VirtualDisplay xvfb("97");
    const std::string& display = xvfb.number();
    const bool displayUp = xvfb.up();
    const pid_t script = ::fork();
    ASSERT_GE(script, 0);
    if (script == 0) {
        // A process group of its own, so whatever is left can be ended at once.
        ::setpgid(0, 0);
        const char* path = TALVO_RUN_SCRIPT;
        ::execl("/bin/bash", "bash", path, "--talvo-run-inside", display.c_str(), "", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(script, script);

    bool held = false;
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!held && !ended && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        held = lockHeld();
        ended = ::waitpid(script, &status, WNOHANG) == script;
    }
    const bool runningAfterLock = held && ::waitpid(script, &status, WNOHANG) == 0;

    if (!ended)
        ::kill(script, SIGTERM);
    const bool stopped = ended || reaped(script, 30s, status);
    ::kill(-script, SIGKILL);
    if (!stopped)
        reaped(script, 10s, status);
    const bool released = !lockHeld();
    removePrivateFiles();

    EXPECT_TRUE(displayUp) << "Xvfb :" << display << " did not start";
    EXPECT_TRUE(held) << "the app never held " << lockPath;
    EXPECT_TRUE(runningAfterLock) << "the script ended early, status " << status;
    EXPECT_TRUE(stopped) << "the script did not end on SIGTERM";
    EXPECT_TRUE(released) << "the app outlived the script";
}

}  // namespace
}  // namespace talvo::e2e
