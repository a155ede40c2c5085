/*
 * Checks the browser profile end to end from the owner's side. asOwner runs each lambda as the
 * owner against the private files, and the tests read a result of 0 as the lambda finishing and 1
 * as it failing. BrowserProfile::prepare writes the profile into the private directory and saves
 * its record into the receipt through the runtime's saver; verifyApplied and verifyRestored later
 * read that record back. Between checks, root installs or removes the profile with
 * /usr/bin/profiles, so the expected results flip with each change.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "TalvoMac/routing/BrowserProfile.hpp"
#include "TalvoMac/runtime/MacRuntime.hpp"
#include "platform/SystemProxySettings.hpp"
#include "platform/Workspace.hpp"
#include "tests/e2e/OwnerActions.hpp"

namespace talvo::e2e {
namespace {

// The browser profile's policy checks, as the owner sees the preferences.
BrowserProfile ownersBrowsers() {
    // Reads the current user's preferences; called inside asOwner, so these are the owner's.
    return BrowserProfile(std::make_shared<FileAppPreferences>(FileAppPreferences::forCurrentUser()));
}

// Needs a receipt that holds a browser record: value() and the dereference assume prepare already
// saved one.
BrowserReceipt recordedProfile(const PrivateFiles& files) {
    const MacRuntime runtime(files, SystemProxyProbe(std::make_shared<StoredSystemProxySettings>()));
    return *runtime.readReceipt().value().browser;
}

class BrowserProfileTest : public SandboxTest {};

TEST_F(BrowserProfileTest, AnInstalledProfileIsInForceAndItsRemovalRestoresTheBrowsers) {
    // The policies are snapshotted and checked for conflicts before prepare, and that same
    // snapshot is handed to prepare.
    ASSERT_EQ(asOwner([](const PrivateFiles& files) {
                  const BrowserProfile browsers = ownersBrowsers();
                  browsers.requireBrowsers();
                  const auto before = browsers.snapshotPolicies();
                  browsers.checkNoConflicts(before);
                  const MacRuntime runtime(files, SystemProxyProbe(std::make_shared<StoredSystemProxySettings>()));
                  MacReceipt receipt;
                  BrowserProfile::prepare(std::nullopt, before, files, runtime.browserRecordSaver(receipt));
              }),
              0);
    const std::filesystem::path profile = std::filesystem::path(privateDirectory) / BrowserProfile::profileFile;
    ASSERT_TRUE(std::filesystem::exists(profile));
    const auto verifyApplied = [](const PrivateFiles& files) {
        ownersBrowsers().verifyApplied(recordedProfile(files), files);
    };
    const auto verifyRestored = [](const PrivateFiles& files) {
        ownersBrowsers().verifyRestored(recordedProfile(files));
    };
    // Before installation the profile is prepared but not in force, so verifyApplied fails.
    EXPECT_EQ(asOwner(verifyApplied), 1);

    // The user approves the profile.
    ASSERT_EQ(run("/usr/bin/profiles install -path " + shellQuote(profile.string())).status, 0);
    // Once installed, applied passes and restored fails; removal flips both back.
    EXPECT_EQ(asOwner(verifyApplied), 0);
    EXPECT_EQ(asOwner(verifyRestored), 1);

    // The user removes it.
    const std::string identifier = *PropertyList::readFile(profile).find("PayloadIdentifier")->string();
    ASSERT_EQ(run("/usr/bin/profiles remove -identifier " + shellQuote(identifier)).status, 0);
    EXPECT_EQ(asOwner(verifyRestored), 0);
    EXPECT_EQ(asOwner(verifyApplied), 1);
}

// Run mode approves the profile the owner hands to System Settings once the
// Profiles pane opens; without it, handing it over installs nothing.
TEST_F(BrowserProfileTest, OnlyRunModeInstallsTheHandedProfileWhenTheProfilesPaneOpens) {
    // Starts with no private files and removes them again at the end, along with the installed
    // profile.
    removePrivateFiles();
    ASSERT_EQ(asOwner([](const PrivateFiles& files) {
                  const BrowserProfile browsers = ownersBrowsers();
                  const MacRuntime runtime(files, SystemProxyProbe(std::make_shared<StoredSystemProxySettings>()));
                  MacReceipt receipt;
                  BrowserProfile::prepare(std::nullopt, browsers.snapshotPolicies(), files,
                                          runtime.browserRecordSaver(receipt));
              }),
              0);
    const std::filesystem::path profile = std::filesystem::path(privateDirectory) / BrowserProfile::profileFile;
    // Hands the profile to System Settings and opens the Profiles pane; a refusal from either call
    // throws, which makes asOwner report failure.
    const auto handOver = [&profile](const PrivateFiles&) {
        LinuxWorkspace workspace{LinuxWorkspace::Desktop{}};
        if (!workspace.openFile(profile) ||
            !workspace.openURL("x-apple.systempreferences:com.apple.Profiles-Settings.extension"))
            throw std::runtime_error("System Settings refused");
    };
    const auto verifyApplied = [](const PrivateFiles& files) {
        ownersBrowsers().verifyApplied(recordedProfile(files), files);
    };

    // Without automatic profile approval the hand-over succeeds but nothing is installed.
    ASSERT_EQ(asOwner(handOver), 0);
    EXPECT_EQ(asOwner(verifyApplied), 1);

    // With automatic profile approval the same hand-over leaves the profile in force.
    writeSetting("profile-approval", "automatic");
    ASSERT_EQ(asOwner(handOver), 0);
    EXPECT_EQ(asOwner(verifyApplied), 0);

    ::unlink("/var/db/talvo-standin/profile-approval");
    const std::string identifier = *PropertyList::readFile(profile).find("PayloadIdentifier")->string();
    run("/usr/bin/profiles remove -identifier " + shellQuote(identifier));
    removePrivateFiles();
}

TEST_F(BrowserProfileTest, ChromeAndEdgeAreInstalled) {
    // Both browsers must satisfy requireBrowsers as the owner, and the Chrome executable must run
    // and exit 0.
    EXPECT_EQ(asOwner([](const PrivateFiles&) { ownersBrowsers().requireBrowsers(); }), 0);
    EXPECT_EQ(run("'/Applications/Google Chrome.app/Contents/MacOS/Google Chrome'").status, 0);
}

}  // namespace
}  // namespace talvo::e2e
