// What scripts/run starts inside the sandbox (the app as the owner, on the
// display handed in) brings the app up far enough to hold its
// single-instance lock, and all of it ends again when the script is told to
// stop: Ctrl-C, TERM, or a hang-up.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/DisplayRun.hpp"
#include "tests/e2e/SandboxSupport.hpp"

namespace talvo::e2e {
namespace {

using namespace std::chrono_literals;

using RunScriptTest = SandboxTest;

TEST_F(RunScriptTest, TheAppStartedOnXvfbHoldsItsLockAndEndsWithTheScriptOnEachSignal) {
    // The display the outside part would hand in; inside the sandbox's
    // namespaces only this test reaches it.
    DisplayRun display;
    ASSERT_TRUE(display.displayUp()) << "Xvfb did not start";

    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        removePrivateFiles();
        const pid_t script = display.startCopy();
        ASSERT_GT(script, 0);
        const bool held = pollFor(60, [&] { return instanceLockHeld() || !display.running(script); });
        EXPECT_TRUE(held && display.running(script)) << "the app never held its lock, or the script ended early";

        int status = 0;
        const bool ended = display.end(script, signal, 30s, status);
        EXPECT_TRUE(ended) << "the script did not end";
        if (ended) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal) << "wait status " << status;
        }
        EXPECT_FALSE(instanceLockHeld()) << "the app outlived the script";
    }
    removePrivateFiles();
}

}  // namespace
}  // namespace talvo::e2e
