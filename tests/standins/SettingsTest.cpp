/*
 * Checks that Settings reads a file in its directory only when that file belongs to the given
 * user, is not writable by others and is not a symlink. Any other file counts as absent. parseUid
 * must accept only canonical decimal user ids that fit.
 */
#include "standins/support/Settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/TempDir.hpp"

namespace talvo::standin {
namespace {

TEST(SettingsTest, CountsOnlyFilesNobodyElseCouldHaveWritten) {
    test::TempDir directory;
    // The second argument is the owner a file must have before it counts.
    Settings settings(directory.path(), ::geteuid());
    // With no files present, the defaults apply: no answer, the prompt cancels, approval is not
    // held, and the console user is 0.
    EXPECT_EQ(settings.read("prompt-answer"), std::nullopt);
    EXPECT_TRUE(settings.promptCancels());
    EXPECT_FALSE(settings.approvalHeld());
    EXPECT_EQ(settings.consoleUser(), 0u);

    directory.write("prompt-answer", "allow\n", 0644);
    // The surrounding spaces are tolerated, so " hold " still counts as held.
    directory.write("approval", " hold ", 0600);
    directory.write("console-uid", "501\n", 0644);
    EXPECT_FALSE(settings.promptCancels());
    EXPECT_TRUE(settings.approvalHeld());
    EXPECT_EQ(settings.consoleUser(), 501u);

    // Writable by others, or a link: as if absent.
    ::chmod((directory / "prompt-answer").c_str(), 0666);
    // Mode 0666 lets others write the file, so the "allow" answer is ignored and the prompt
    // cancels again.
    EXPECT_TRUE(settings.promptCancels());
    directory.write("allow", "allow", 0644);
    ::unlink((directory / "prompt-answer").c_str());
    ASSERT_EQ(::symlink((directory / "allow").c_str(), (directory / "prompt-answer").c_str()), 0);
    // A symlink is ignored even when its target is acceptable.
    EXPECT_TRUE(settings.promptCancels());
    // The same files under a different expected owner count as absent.
    EXPECT_FALSE(Settings(directory.path(), ::geteuid() + 1).approvalHeld());
}

TEST(SettingsTest, UserIdsAreCanonicalDecimal) {
    EXPECT_EQ(parseUid("501"), std::optional<uid_t>(501));
    EXPECT_EQ(parseUid("0"), std::optional<uid_t>(0));
    // These fail: empty text, a leading zero, a sign, a trailing space, a negative, the 32-bit
    // all-ones value, a non-digit and a number too long for uid_t.
    for (const char* bad : {"", "0501", "+501", "501 ", "-1", "4294967295", "5o1", "99999999999"})
        EXPECT_EQ(parseUid(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace talvo::standin
