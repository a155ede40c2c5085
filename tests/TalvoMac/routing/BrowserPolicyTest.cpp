/*
 * Tests the policy side of BrowserProfile. It snapshots the six proxy policy keys of each browser
 * domain from fake preferences, finds conflicting settings, requires both browsers to be
 * installed, and checks a prepared profile against what is in force or against what the record
 * saved before it. The fake preferences keep a user layer and a managed (forced) layer per domain,
 * a set of domains that fail to read, and the order in which domains were synchronized. prepared()
 * runs the real BrowserProfile::prepare through MacRuntime's record saver, so verification sees a
 * profile file and record made the normal way.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TalvoMac/routing/BrowserProfile.hpp"
#include "TalvoMac/runtime/MacRuntime.hpp"
#include "core/Text.hpp"
#include "tests/support/FakeAppPreferences.hpp"
#include "tests/support/FakeApplicationDirectory.hpp"
#include "tests/support/FakeKeychain.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UserFacingTesting.hpp"

namespace talvo {
namespace {

using test::sentenceOf;
using Dictionary = PropertyList::Dictionary;
using Array = PropertyList::Array;

// Each sentence is compared as an exact string with what sentenceOf captures.
const std::string unreadable = "无法读取浏览器设置；已停止。请稍后重试。";
const std::string otherSettings = "Chrome 或 Edge 已有其他网络设置。未覆盖，请先联系原管理者。";
const std::string managed = "浏览器已有管理设置，本应用不会覆盖。请先联系原管理者。";
const std::string fileChanged = "浏览器配置文件已被修改；操作已停止，请联系服务方。";
const std::string recordIncomplete = "浏览器设置记录不完整；未判断为已生效，请联系服务方。";
const std::string notInForce =
    "浏览器配置尚未确认生效。请先在系统设置批准 Talvo IP "
    "浏览器配置，再按详细步骤核对两个浏览器；未改变整个系统的网络。";
const std::string changed = "其他网络设置发生变化；已保留现状，没有覆盖。请联系服务方。";

// Copies of the domain constants as strings, used both to compare with snapshot domains and as
// keys into the fake's domain map.
const std::string chrome(BrowserProfile::chromeDomain);
const std::string edge(BrowserProfile::edgeDomain);

// Snapshots keep policy values as serialized property lists in binary form, so expected values are
// built the same way.
Bytes binary(const PropertyList& value) {
    return value.serialize(PropertyListFormat::binary);
}

class BrowserPolicyTest : public ::testing::Test {
protected:
    // Both browsers are installed by default so requireBrowsers passes, and the data directory
    // exists before prepare writes into it.
    BrowserPolicyTest() {
        applications->installed = {{"com.google.Chrome", "/Applications/Google Chrome.app"},
                                   {"com.microsoft.edgemac", "/Applications/Microsoft Edge.app"}};
        files.prepareDirectory();
    }

    // The profile as the user's approval puts it into force.
    void installProfile() {
        for (const std::string& domain : {chrome, edge}) {
            // Only the managed layer counts as forced, so this stands for the profile being
            // installed and in force for both domains.
            preferences->domains[domain].managed["ProxySettings"] = BrowserProfile::proxySettings(domain);
        }
    }

    // A record of a profile prepared on this machine as it is now.
    BrowserReceipt prepared() {
        // prepare's saver stores the record into this receipt; the runtime's proxy probe and
        // keychain are fakes that play no part in these checks.
        MacReceipt receipt;
        const MacRuntime runtime{
            files, SystemProxyProbe(nullptr, [] { return SystemProxyProbe::Environment{}; }),
            CredentialStore(std::string(CredentialStore::appService), std::make_shared<test::FakeKeychain>())};
        // No existing record, so a first profile is made from the current snapshot, which becomes
        // the record's before list.
        return BrowserProfile::prepare(std::nullopt, profile.snapshotPolicies(), files,
                                       runtime.browserRecordSaver(receipt));
    }

    // temp is declared first so files can be rooted below it.
    test::TempDir temp;
    const PrivateFiles files{temp / "data"};
    const std::shared_ptr<test::FakeAppPreferences> preferences = std::make_shared<test::FakeAppPreferences>();
    const std::shared_ptr<test::FakeApplicationDirectory> applications =
        std::make_shared<test::FakeApplicationDirectory>();
    const BrowserProfile profile{preferences, applications};
};

// Twelve entries: the first six belong to chrome and the last six to edge, each in policyKeys
// order.
TEST_F(BrowserPolicyTest, ASnapshotHoldsTheSixProxyPoliciesOfChromeThenEdge) {
    // The same key is set in both of edge's layers to show which layer the snapshot keeps.
    preferences->domains[edge].user["ProxyPacUrl"] = "http://wpad/wpad.dat";
    preferences->domains[edge].managed["ProxyPacUrl"] = "http://corp/proxy.pac";
    const auto snapshot = profile.snapshotPolicies();
    ASSERT_EQ(snapshot.size(), 12u);
    for (std::size_t index = 0; index < 12; ++index) {
        EXPECT_EQ(snapshot[index].domain, index < 6 ? chrome : edge);
        EXPECT_EQ(snapshot[index].key, BrowserProfile::policyKeys[index % 6]);
    }
    // The forced value wins, kept in binary form.
    EXPECT_EQ(snapshot[9].value, binary("http://corp/proxy.pac"));
    EXPECT_TRUE(snapshot[9].forced);
    // Each domain is synchronized once, chrome then edge, before its values are read.
    EXPECT_EQ(preferences->synchronized, (std::vector<std::string>{chrome, edge}));

    // One unreadable domain makes the whole snapshot fail.
    preferences->unreadable = {edge};
    EXPECT_EQ(sentenceOf([&] { profile.snapshotPolicies(); }), unreadable);
}

TEST_F(BrowserPolicyTest, AnyProxyPolicyOrForcedKeyOfTheBrowsersIsAConflict) {
    // With nothing set in either domain no sentence is raised.
    EXPECT_EQ(sentenceOf([&] { profile.checkNoConflicts(profile.snapshotPolicies()); }), std::nullopt);

    struct ConflictCase {
        const char* name;
        std::string domain;
        bool user;  // else forced
        std::string key;
        std::string sentence;
    };
    const ConflictCase cases[] = {
        {"Chrome's mode set by the user", chrome, true, "ProxyMode", otherSettings},
        {"Edge's server forced", edge, false, "ProxyServer", otherSettings},
        {"an unrelated key of Edge set and forced", edge, true, "HomepageLocation", managed},
    };
    for (const ConflictCase& conflict : cases) {
        SCOPED_TRACE(conflict.name);
        preferences->domains.clear();
        // The domain map is cleared first so only this case's key is present.
        auto& layers = preferences->domains[conflict.domain];
        (conflict.user ? layers.user : layers.managed)[conflict.key] = "value";
        // This case sets the unrelated key in both layers: a forced key outside the proxy policies
        // gives the managed sentence, while a proxy policy in either layer gives otherSettings.
        if (conflict.sentence == managed) {
            layers.managed[conflict.key] = "value";
        }
        EXPECT_EQ(sentenceOf([&] { profile.checkNoConflicts(profile.snapshotPolicies()); }), conflict.sentence);
    }
    // A forced policy without a value is a conflict too.
    std::vector<PolicySnapshot> forcedOnly = profile.snapshotPolicies();
    // Index 4 is one of chrome's keys; it is marked forced with no value, and preferences are
    // cleared so only the flag can cause the conflict.
    forcedOnly[4].forced = true;
    preferences->domains.clear();
    EXPECT_EQ(sentenceOf([&] { profile.checkNoConflicts(forcedOnly); }), otherSettings);
}

// requireBrowsers looks up chrome before edge and stops at the first one missing.
TEST_F(BrowserPolicyTest, TheFirstMissingBrowserIsNamed) {
    EXPECT_EQ(sentenceOf([&] { profile.requireBrowsers(); }), std::nullopt);
    applications->installed.erase("com.microsoft.edgemac");
    EXPECT_EQ(sentenceOf([&] { profile.requireBrowsers(); }),
              "没有找到 Edge。请用界面的官方链接自行安装；不会静默下载。");
    applications->installed.clear();
    // Earlier lookups are cleared, so asked holds only this call's lookups: just chrome, since
    // edge is never looked up once chrome is missing.
    applications->asked.clear();
    EXPECT_EQ(sentenceOf([&] { profile.requireBrowsers(); }),
              "没有找到 Chrome。请用界面的官方链接自行安装；不会静默下载。");
    EXPECT_EQ(applications->asked, std::vector<std::string>{"com.google.Chrome"});
}

TEST_F(BrowserPolicyTest, AnInstalledProfileIsInForceWhileNothingElseChanged) {
    const BrowserReceipt record = prepared();
    // A freshly prepared record with the profile not yet installed is not in force.
    EXPECT_EQ(sentenceOf([&] { profile.verifyApplied(record, files); }), notInForce);

    // The user sets the same proxy settings by hand: not forced, not in force.
    preferences->domains[chrome].user["ProxySettings"] = BrowserProfile::proxySettings(chrome);
    EXPECT_EQ(sentenceOf([&] { profile.verifyApplied(record, files); }), notInForce);
    preferences->domains[chrome].user.clear();

    installProfile();
    // With the profile's settings forced in both domains and nothing else set, the record
    // verifies.
    EXPECT_EQ(sentenceOf([&] { profile.verifyApplied(record, files); }), std::nullopt);

    // A proxy key added by the user on edge is a change from what the record saved before.
    preferences->domains[edge].user["ProxyServer"] = "10.0.0.1:3128";
    EXPECT_EQ(sentenceOf([&] { profile.verifyApplied(record, files); }), changed);
    preferences->domains[edge].user.clear();
    // A forced key counts as present even when its value is an empty string.
    preferences->domains[chrome].managed["ProxyBypassList"] = "";
    EXPECT_EQ(sentenceOf([&] { profile.verifyApplied(record, files); }), changed);
}

// verifyPolicies(current, before): before stands for a machine with no values and no forced keys,
// and current for the installed profile.
TEST_F(BrowserPolicyTest, ValuesAreComparedAfterDecoding) {
    installProfile();
    std::vector<PolicySnapshot> before = profile.snapshotPolicies();
    std::vector<PolicySnapshot> current = before;
    for (PolicySnapshot& entry : before) {
        entry.value.reset();
        entry.forced = false;
    }
    // Chrome's settings written as XML with the keys in another order.
    current[0].value = bytesOf(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>ProxyServer</key><string>127.0.0.1:7890</string><key>ProxyMode</key><string>fixed_servers</string>"
        "</dict></plist>");
    // The same string serialized as XML in the record and as binary now is the same value once
    // decoded.
    before[2].value = PropertyList("corp:8080").serialize(PropertyListFormat::xml);
    current[2].value = binary("corp:8080");
    EXPECT_EQ(sentenceOf([&] { BrowserProfile::verifyPolicies(current, before); }), std::nullopt);

    // A value that does not decode equals nothing.
    current[2].value = bytesOf("corp:8080");
    EXPECT_EQ(sentenceOf([&] { BrowserProfile::verifyPolicies(current, before); }), changed);
    current[2] = before[2];
    // The forced flag is compared too: the same value newly forced is a change.
    current[2].forced = true;
    EXPECT_EQ(sentenceOf([&] { BrowserProfile::verifyPolicies(current, before); }), changed);
    current[2] = before[2];
    // Index 6 is edge's ProxySettings; a wrong value there gives notInForce rather than changed,
    // because that key carries the profile's own settings and is not compared with the recorded
    // value.
    current[6].value = binary(Dictionary{{"ProxyMode", "fixed_servers"}});
    EXPECT_EQ(sentenceOf([&] { BrowserProfile::verifyPolicies(current, before); }), notInForce);
}

// Each damaged list is tried both as the current snapshot and as the record, and either way it is
// incomplete.
TEST_F(BrowserPolicyTest, ARecordOrSnapshotWithoutTheTwelvePoliciesIsIncomplete) {
    installProfile();
    const std::vector<PolicySnapshot> current = profile.snapshotPolicies();
    std::vector<PolicySnapshot> before = current;
    for (PolicySnapshot& entry : before) {
        entry.value.reset();
        entry.forced = false;
    }
    // Too short by one entry.
    std::vector<PolicySnapshot> shortBefore(before.begin(), before.end() - 1);
    std::vector<PolicySnapshot> repeated = before;
    // Still twelve entries, but one key appears twice and another is missing.
    repeated[11] = repeated[10];
    std::vector<PolicySnapshot> renamed = before;
    // An entry whose domain is neither browser.
    renamed[3].domain = "com.example.Other";
    for (const auto& damaged : {shortBefore, repeated, renamed}) {
        EXPECT_EQ(sentenceOf([&] { BrowserProfile::verifyPolicies(current, damaged); }), recordIncomplete);
        EXPECT_EQ(sentenceOf([&] { BrowserProfile::verifyPolicies(damaged, before); }), recordIncomplete);
    }
}

// verifyApplied checks the profile file against the record first and returns before any preference
// is read, which the empty synchronized list shows.
TEST_F(BrowserPolicyTest, TheProfileFileIsCheckedBeforeAnyPolicy) {
    const BrowserReceipt record = prepared();
    installProfile();
    preferences->synchronized.clear();

    Bytes edited = *files.read(BrowserProfile::profileFile);
    // Flipping the low bit of the last byte is enough to change the file's hash.
    edited.back() ^= 1;
    files.write(edited, BrowserProfile::profileFile);
    EXPECT_EQ(sentenceOf([&] { profile.verifyApplied(record, files); }), fileChanged);
    // A missing file gives the same sentence as an edited one.
    files.remove(BrowserProfile::profileFile);
    EXPECT_EQ(sentenceOf([&] { profile.verifyApplied(record, files); }), fileChanged);

    // A conversion pending: the old bytes are still on disk.
    BrowserReceipt pending = record;
    // Even a record whose pending conversion names exactly these bytes does not accept them: the
    // file must match the record's profile hash.
    pending.replacingProfileHash = profileHashOf(edited);
    files.write(edited, BrowserProfile::profileFile);
    EXPECT_EQ(sentenceOf([&] { profile.verifyApplied(pending, files); }), fileChanged);
    EXPECT_TRUE(preferences->synchronized.empty());
}

TEST_F(BrowserPolicyTest, RemovalIsVerifiedAgainstTheRecordedPolicies) {
    const BrowserReceipt record = prepared();
    // verifyRestored compares current preferences with the record's before list; on the clean
    // machine they match.
    EXPECT_EQ(sentenceOf([&] { profile.verifyRestored(record); }), std::nullopt);

    // The instruction names the record's UUID so the user removes only that profile.
    const std::string instruction = "浏览器设置尚未恢复。请仅移除编号 " + record.uuid +
                                    " 的 Talvo IP 配置；若其他软件已改动设置，请联系服务方。后台尚未卸载。";
    installProfile();
    // With the profile still forced, the settings are not yet restored.
    EXPECT_EQ(sentenceOf([&] { profile.verifyRestored(record); }), instruction);

    preferences->domains.clear();
    BrowserReceipt damaged = record;
    // A record one entry short: verifyRestored gives the removal instruction, while verifyApplied
    // reports the record as incomplete.
    damaged.before.pop_back();
    EXPECT_EQ(sentenceOf([&] { profile.verifyRestored(damaged); }), instruction);
    EXPECT_EQ(sentenceOf([&] { profile.verifyApplied(damaged, files); }), recordIncomplete);

    preferences->unreadable = {chrome};
    // An unreadable domain gives the unreadable sentence instead of a restore verdict.
    EXPECT_EQ(sentenceOf([&] { profile.verifyRestored(record); }), unreadable);
}

}  // namespace
}  // namespace talvo
