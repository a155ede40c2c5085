/*
 * Tests ManagedProfiles, which installs configuration profiles into a directory of managed
 * preferences, keeps a record of the installed ones, and removes them by identifier. Every check
 * reads back through FileAppPreferences over the same managed directory, so a value counts as
 * forced only when that reader sees it as forced. The fixture keeps both directories inside a
 * temporary directory for each test.
 */
#include "standins/support/ManagedProfiles.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "platform/AppPreferences.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo::standin {
namespace {

using Dictionary = PropertyList::Dictionary;
using Array = PropertyList::Array;

// Wraps values in the Forced and mcx_preference_settings nesting that each domain entry of a
// payload holds.
PropertyList forced(const Dictionary& values) {
    return Dictionary{{"Forced", Array{Dictionary{{"mcx_preference_settings", values}}}}};
}

// A profile with one managed-preferences payload per domain, and a payload
// of another kind that must be left out.
Bytes profile(const std::string& identifier, const std::map<std::string, Dictionary>& domains) {
    // The Wi-Fi payload comes first; its content key SSID must not turn into an SSID.plist, which
    // shows that only managed-preference payloads are read.
    Array payloads{
        Dictionary{{"PayloadType", "com.apple.wifi.managed"}, {"PayloadContent", Dictionary{{"SSID", "x"}}}}};
    for (const auto& [domain, values] : domains) {
        payloads.push_back(Dictionary{{"PayloadType", "com.apple.ManagedClient.preferences"},
                                      {"PayloadContent", Dictionary{{domain, forced(values)}}}});
    }
    return PropertyList(Dictionary{{"PayloadIdentifier", identifier}, {"PayloadContent", payloads}})
        .serialize(PropertyListFormat::xml);
}

const Dictionary chromeProxy{
    {"ProxySettings", Dictionary{{"ProxyMode", "fixed_servers"}, {"ProxyServer", "127.0.0.1:7890"}}}};
const Dictionary edgeProxy{{"ProxySettings", Dictionary{{"ProxyMode", "direct"}}}};

class ManagedProfilesTest : public ::testing::Test {
protected:
    // A new reader is made on each call, so it sees the files as they are now; synchronize must
    // succeed even after the domain's file is gone.
    bool forcedNow(const char* key, const char* domain) {
        FileAppPreferences preferences(temp / "user", managed, ::geteuid());
        EXPECT_TRUE(preferences.synchronize(domain));
        return preferences.valueIsForced(key, domain);
    }

    test::TempDir temp;
    const std::filesystem::path managed = temp / "Managed Preferences" / "talvo";
    ManagedProfiles profiles{managed, temp / "installed"};
};

TEST_F(ManagedProfilesTest, AnInstalledProfilesPreferencesAreForcedUntilItIsRemoved) {
    // install returns the profile's PayloadIdentifier, which remove later takes.
    EXPECT_EQ(profiles.install(profile("com.talvo.ip.prototype.a",
                                       {{"com.google.Chrome", chromeProxy}, {"com.microsoft.Edge", edgeProxy}})),
              "com.talvo.ip.prototype.a");
    EXPECT_TRUE(forcedNow("ProxySettings", "com.google.Chrome"));
    EXPECT_TRUE(forcedNow("ProxySettings", "com.microsoft.Edge"));
    FileAppPreferences preferences(temp / "user", managed, ::geteuid());
    EXPECT_EQ(preferences.copyValue("ProxySettings", "com.google.Chrome"),
              PropertyList(chromeProxy.at("ProxySettings")));
    EXPECT_FALSE(std::filesystem::exists(managed / "SSID.plist"));

    profiles.remove("com.talvo.ip.prototype.a");
    EXPECT_FALSE(forcedNow("ProxySettings", "com.google.Chrome"));
    // Once no profile forces Chrome any more, the domain's file is deleted instead of left empty,
    // and removing the same identifier a second time throws.
    EXPECT_FALSE(std::filesystem::exists(managed / "com.google.Chrome.plist"));
    EXPECT_THROW(profiles.remove("com.talvo.ip.prototype.a"), std::runtime_error);
}

// "first" forces ProxySettings and "second" forces ProxySettings as "other" plus HomepageLocation;
// after "first" goes, ProxySettings stays forced because "second" still holds it, and removing
// "second" clears HomepageLocation.
TEST_F(ManagedProfilesTest, RemovalTakesOutOnlyWhatTheProfileStillHolds) {
    profiles.install(profile("first", {{"com.google.Chrome", chromeProxy}}));
    // Another profile then forces its own value of the same key, and one more.
    profiles.install(
        profile("second", {{"com.google.Chrome", {{"ProxySettings", "other"}, {"HomepageLocation", "x"}}}}));
    profiles.remove("first");
    EXPECT_TRUE(forcedNow("ProxySettings", "com.google.Chrome"));
    profiles.remove("second");
    EXPECT_FALSE(forcedNow("HomepageLocation", "com.google.Chrome"));
}

TEST_F(ManagedProfilesTest, ProfilesThatCannotBeInstalledAreRefused) {
    // Refused: bytes that are no profile, an identifier or a domain that climbs with "..", and a
    // removal whose identifier does the same.
    EXPECT_THROW(profiles.install(bytesOf("not a profile")), std::runtime_error);
    EXPECT_THROW(profiles.install(profile("../escape", {{"com.google.Chrome", chromeProxy}})), std::runtime_error);
    EXPECT_THROW(profiles.install(profile("p", {{"../../etc/x", chromeProxy}})), std::runtime_error);
    EXPECT_THROW(profiles.remove("../installed"), std::runtime_error);
}

}  // namespace
}  // namespace talvo::standin
