// The osascript stand-in runs only the app's management-script actions, as
// root, after the simulated administrator prompt.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "standins/support/AdministratorScript.hpp"
#include "tests/e2e/SandboxSupport.hpp"

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;

// Fixture on the connection daemon sandbox; each test hands osascript the exact management script
// and judges by the marker line it prints and by what was installed or started.
class AdministratorPromptTest : public ConnectionDaemonTest {
protected:
    // Undoes the cancel answer and the 0777 mode that tests leave behind, before the base teardown
    // runs, so no test inherits another's prompt answer or script mode; this happens only when the
    // effective uid is 0.
    void TearDown() override {
        if (::geteuid() == 0) {
            writeSetting("prompt-answer", "allow");
            ::chmod(std::string(script).c_str(), 0755);
        }
        ConnectionDaemonTest::TearDown();
    }

    // osascript as the app runs it, as the owner unless told otherwise.
    static CommandResult prompt(std::string_view word, uid_t uid = ownerUid) {
        // The uid parameter lets a test ask from an account other than the owner, as with
        // strangerUid below; the word is shell-quoted inside the script text so the command line
        // stays one -e argument.
        return run("/usr/bin/osascript -e " + shellQuote(standin::administratorScript(word)), uid);
    }
};

// Success needs all four effects: exit status 0, the OK marker, the connection plist on disk and a
// listener on 7890 within 5 seconds.
TEST_F(AdministratorPromptTest, AllowedActionRunsTheScriptAsRoot) {
    auto result = prompt("start");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "TALVO_BACKGROUND_OK\n");
    EXPECT_TRUE(fs::exists(connectionPlist));
    EXPECT_NE(waitForListener(7890, 5), 0);
}

// A cancelled prompt still exits 0; the outcome is carried only by the marker, and nothing is
// installed.
TEST_F(AdministratorPromptTest, CancelledPromptRunsNothing) {
    writeSetting("prompt-answer", "cancel");
    auto result = prompt("start");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "TALVO_BACKGROUND_CANCELLED\n");
    EXPECT_FALSE(fs::exists(connectionPlist));
}

// A stranger's stop, uninstall and remove-app are each answered as cancelled, and the plist, the
// app and the very same listener pid survive; the owner's stop afterwards shows the prompt itself
// still works.
TEST_F(AdministratorPromptTest, OnlyAnAdministratorCanAllowThePrompt) {
    ASSERT_EQ(prompt("start").output, "TALVO_BACKGROUND_OK\n");
    const pid_t running = waitForListener(7890, 5);
    ASSERT_NE(running, 0);
    for (const char* word : {"stop", "uninstall", "remove-app"}) {
        const auto result = prompt(word, strangerUid);
        EXPECT_EQ(result.status, 0) << word;
        EXPECT_EQ(result.output, "TALVO_BACKGROUND_CANCELLED\n") << word;
    }
    EXPECT_TRUE(fs::exists(connectionPlist));
    EXPECT_TRUE(fs::exists(app));
    EXPECT_EQ(listenerPid(7890), running);

    EXPECT_EQ(prompt("stop").output, "TALVO_BACKGROUND_OK\n");
    EXPECT_TRUE(waitForNoListener(7890, 5));
}

// A script that fails after approval still exits 0 and reports the failure through the FAILED
// marker.
TEST_F(AdministratorPromptTest, FailingScriptIsReportedAsFailed) {
    auto result = prompt("restart");  // nothing installed to restart
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "TALVO_BACKGROUND_FAILED\n");
}

// Mode 0777 makes the script writable by others, so it is refused with FAILED before anything is
// installed; TearDown puts back 0755.
TEST_F(AdministratorPromptTest, ScriptThatOthersCouldChangeIsNotRunAsRoot) {
    ASSERT_EQ(::chmod(std::string(script).c_str(), 0777), 0);
    auto result = prompt("start");
    EXPECT_EQ(result.output, "TALVO_BACKGROUND_FAILED\n");
    EXPECT_FALSE(fs::exists(connectionPlist));
}

// Each variant, whether a foreign command, a trailing newline, an appended command, a changed case
// or the empty script, must exit 1 with empty output, so only the exact script text is accepted.
TEST_F(AdministratorPromptTest, RefusesEveryOtherScript) {
    const std::string others[] = {
        "do shell script \"id\" with administrator privileges",
        standin::administratorScript("start") + "\n",
        standin::administratorScript("start; id"),
        standin::administratorScript("START"),
        "",
    };
    for (const auto& other : others) {
        // Stderr is discarded so that the empty-output check looks only at what the script
        // printed.
        auto result = run("/usr/bin/osascript -e " + shellQuote(other) + " 2>/dev/null", ownerUid);
        EXPECT_EQ(result.status, 1) << other;
        EXPECT_EQ(result.output, "") << other;
    }
    // Without -e the same text is passed as a file argument, and that form must also fail.
    EXPECT_NE(run("/usr/bin/osascript " + shellQuote(standin::administratorScript("start")) + " 2>/dev/null").status,
              0);
    EXPECT_FALSE(fs::exists(connectionPlist));
}

}  // namespace
}  // namespace talvo::e2e
