/*
 * Drives SoftwareProxy's enable, disable and isApplied against test network preferences and a test
 * authorizer that count open sessions, held locks and live authorizations, log each step and can
 * be made to fail a chosen step. The failure cases order enable as authorization, open, lock,
 * service list, storing the record, then set, commit and apply; disable restores the recorded
 * settings and deletes the record only once the stored settings read back as recorded. Each test
 * builds its own Machine and checks stored and in-effect configurations, the record file, the log,
 * and that everything is released, after failures as well.
 */
#include "TalvoMac/routing/SoftwareProxy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeAuthorizer.hpp"
#include "tests/support/FakeNetworkPreferences.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UserFacingTesting.hpp"

namespace talvo {
namespace {

using test::sentenceOf;
using Settings = SoftwareProxy::Settings;
using Array = PropertyList::Array;
using Step = test::FakeNetworkPreferences::Step;

// Compared exactly with what sentenceOf captures; each test names the sentence its step should
// raise.
const std::string ownership = "网络设置已由其他程序更改，未覆盖。请联系服务方核对。";
const std::string refusal = "当前网络服务启用了 SOCKS 或自动代理，软件连接尚未启用。浏览器设置和原代理设置保留。";
const std::string noAuthorization = "未获得网络设置权限，原设置保留。";
const std::string cannotOpen = "无法打开网络设置。";
const std::string enableLock = "网络设置未获允许，原设置保留。";
const std::string disableLock = "恢复网络设置需要系统允许，请重试。";
const std::string noServiceList = "无法读取网络服务。";
const std::string noManagedService = "未找到可设置的 Wi-Fi 或以太网连接。";
const std::string noRecordedList = "无法读取网络服务，恢复记录已保留。";
const std::string noRecordedProxies = "无法读取原网络服务的代理设置，恢复记录已保留。";
const std::string staging = "无法准备网络设置，原设置未提交。";
const std::string unfinished = "网络设置未完成。请点击“关闭软件连接”恢复原设置。";
const std::string notRestored = "原网络设置尚未恢复一致，恢复记录已保留。请重试关闭软件连接，再安装旧版。";

// ppp already has an HTTP proxy on; it stays untouched because only Wi-Fi and Ethernet services
// are managed.
const Settings wifiSettings{{"HTTPEnable", 0}, {"ExceptionsList", Array{"*.local"}}, {"FTPPassive", 1}};
const Settings pppSettings{{"HTTPEnable", 1}, {"HTTPProxy", "10.1.1.1"}, {"HTTPPort", 8080}};

// Schema 2 applied settings, the only ones these tests expect enable to write.
Settings applied(const Settings& before) {
    return SoftwareProxy::appliedSettings(before, 2);
}

// A Mac with a Wi-Fi service whose proxies are off, an Ethernet service
// whose Proxies protocol has no configuration, a PPP service and a disabled
// Wi-Fi service. The IDs sort Ethernet before Wi-Fi, which fixes the order
// in which the services are read.
struct Machine {
    Machine() {
        // Each entry gives ID, interface type and configuration, where nullopt means no Proxies
        // configuration; wifi-off passes false as its fourth field.
        preferences->services = {
            {"wifi", std::string(wifiInterfaceType), PropertyList(wifiSettings)},
            {"ethernet", std::string(ethernetInterfaceType), std::nullopt},
            {"ppp", "PPP", PropertyList(pppSettings)},
            {"wifi-off", std::string(wifiInterfaceType), PropertyList(Settings{}), false},
        };
        // The in-effect state starts equal to the stored one, so any later difference comes from a
        // commit without an apply.
        preferences->applied = preferences->services;
    }

    // Parses the record, so a malformed record file would throw here.
    std::optional<SoftwareProxyBackup> record() const { return SoftwareProxyBackup::load(files); }
    // Checks only that the file exists, without parsing it.
    bool recordExists() const { return files.read(SoftwareProxyBackup::filename).has_value(); }
    bool logHas(std::string_view entry) const {
        return std::find(preferences->log.begin(), preferences->log.end(), entry) != preferences->log.end();
    }
    // Every session, lock and authorization given back.
    void expectReleased() const {
        EXPECT_EQ(preferences->openSessions, 0);
        EXPECT_EQ(preferences->heldLocks, 0);
        EXPECT_EQ(authorizer->alive(), 0);
    }
    // Ethernet must be back to no configuration, not an empty dictionary; in-effect values are
    // checked only when asked, since a failed apply leaves them behind the stored ones.
    void expectOriginal(bool inEffect) const {
        EXPECT_EQ(preferences->stored("wifi"), PropertyList(wifiSettings));
        EXPECT_EQ(preferences->stored("ethernet"), std::nullopt);
        if (inEffect) {
            EXPECT_EQ(preferences->inEffect("wifi"), PropertyList(wifiSettings));
            EXPECT_EQ(preferences->inEffect("ethernet"), std::nullopt);
        }
    }
    void expectTakenOver() const {
        EXPECT_EQ(preferences->stored("wifi"), PropertyList(applied(wifiSettings)));
        EXPECT_EQ(preferences->stored("ethernet"), PropertyList(applied({})));
        EXPECT_EQ(preferences->inEffect("wifi"), PropertyList(applied(wifiSettings)));
        EXPECT_EQ(preferences->inEffect("ethernet"), PropertyList(applied({})));
    }

    test::TempDir temp;
    const PrivateFiles files{temp / "data"};
    // Shared with proxy, so tests can change services and inject failures after the SoftwareProxy
    // is built.
    const std::shared_ptr<test::FakeNetworkPreferences> preferences = std::make_shared<test::FakeNetworkPreferences>();
    const std::shared_ptr<test::FakeAuthorizer> authorizer = std::make_shared<test::FakeAuthorizer>();
    const SoftwareProxy proxy{preferences, authorizer};
};

TEST(SoftwareProxyTest, EnablingTakesOverEnabledWifiAndEthernetAndDisablingPutsThemBackExactly) {
    Machine machine;
    // No record yet, so nothing counts as applied.
    EXPECT_FALSE(machine.proxy.isApplied(machine.files));
    machine.proxy.enable(machine.files);
    machine.expectTakenOver();
    // ppp and the disabled wifi-off keep their configurations.
    EXPECT_EQ(machine.preferences->stored("ppp"), PropertyList(pppSettings));
    EXPECT_EQ(machine.preferences->stored("wifi-off"), PropertyList(Settings{}));
    const auto record = machine.record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->schema, 2);
    // Ethernet's missing configuration is recorded as an empty dictionary and named in absent,
    // which lets disable put it back as missing.
    EXPECT_EQ(record->before, (SoftwareProxyBackup::ServiceData{{"wifi", SoftwareProxy::propertyListData(wifiSettings)},
                                                                {"ethernet", SoftwareProxy::propertyListData({})}}));
    EXPECT_EQ(record->absent, std::vector<std::string>{"ethernet"});
    EXPECT_TRUE(machine.proxy.isApplied(machine.files));
    // One authorizer per enable, and the first step logged is an authorized open.
    EXPECT_EQ(machine.authorizer->created, 1);
    EXPECT_EQ(machine.preferences->log.front(), "open authorized Talvo IP");
    machine.expectReleased();

    machine.preferences->log.clear();
    machine.proxy.disable(machine.files);
    machine.expectOriginal(true);
    EXPECT_EQ(machine.preferences->stored("ppp"), PropertyList(pppSettings));
    EXPECT_FALSE(machine.recordExists());
    EXPECT_FALSE(machine.proxy.isApplied(machine.files));
    // disable's log includes a synchronize step.
    EXPECT_TRUE(machine.logHas("synchronize"));
    machine.expectReleased();
}

TEST(SoftwareProxyTest, ASecondEnableRewritesTheSameRecordAndCommitsTheSameValues) {
    Machine machine;
    machine.proxy.enable(machine.files);
    const auto first = test::readFile(machine.files.root() / SoftwareProxyBackup::filename);
    machine.preferences->log.clear();
    machine.proxy.enable(machine.files);
    // The second enable finds every service at its applied settings, so the record file bytes are
    // identical, yet it still commits.
    EXPECT_EQ(test::readFile(machine.files.root() / SoftwareProxyBackup::filename), first);
    EXPECT_TRUE(machine.logHas("commit"));
    machine.expectTakenOver();
    machine.expectReleased();
}

TEST(SoftwareProxyTest, TheRecordIsStoredBeforeAnySettingChanges) {
    Machine machine;
    // Failing set on call 2 means the record is already stored when staging fails; nothing is
    // committed, so stored and in-effect settings stay original.
    machine.preferences->failOn(Step::set, 2);
    EXPECT_EQ(sentenceOf([&] { machine.proxy.enable(machine.files); }), staging);
    EXPECT_TRUE(machine.record());
    EXPECT_FALSE(machine.logHas("commit"));
    machine.expectOriginal(true);
    machine.expectReleased();
}

TEST(SoftwareProxyTest, AServiceWithAutomaticProxiesIsRefusedWithoutARecord) {
    Machine machine;
    machine.preferences->services[0].configuration = PropertyList(Settings{{"ProxyAutoConfigEnable", 1}});
    // The refusal comes before the record is written and before any service is set.
    EXPECT_EQ(sentenceOf([&] { machine.proxy.enable(machine.files); }), refusal);
    EXPECT_FALSE(machine.recordExists());
    EXPECT_FALSE(machine.logHas("set wifi"));
    EXPECT_FALSE(machine.logHas("set ethernet"));
    machine.expectReleased();
}

TEST(SoftwareProxyTest, ASettingAnotherProgramChangedIsNeverOverwritten) {
    Machine machine;
    machine.proxy.enable(machine.files);
    const auto record = machine.record();
    Settings foreign = applied(wifiSettings);
    foreign.insert_or_assign("HTTPProxy", "192.0.2.7");
    machine.preferences->services[0].configuration = PropertyList(foreign);
    machine.preferences->log.clear();

    // Both directions stop on the foreign wifi: nothing is set, the stored foreign value and the
    // record stay, and isApplied is false.
    EXPECT_EQ(sentenceOf([&] { machine.proxy.enable(machine.files); }), ownership);
    EXPECT_EQ(sentenceOf([&] { machine.proxy.disable(machine.files); }), ownership);
    EXPECT_FALSE(machine.logHas("set wifi"));
    EXPECT_FALSE(machine.logHas("set ethernet"));
    EXPECT_EQ(machine.preferences->stored("wifi"), PropertyList(foreign));
    EXPECT_EQ(machine.record(), record);
    EXPECT_FALSE(machine.proxy.isApplied(machine.files));
    machine.expectReleased();
}

TEST(SoftwareProxyTest, AChangeBetweenTheFirstReadAndTheApplyTestStopsBeforeStaging) {
    Machine machine;
    // Reads of one enable: absent set (ethernet, wifi), current settings
    // (ethernet, wifi), apply test (ethernet, wifi). Another program sets
    // Wi-Fi's proxy just before its apply test.
    machine.preferences->onConfigurationRead = [&](int read) {
        if (read == 6) {
            machine.preferences->services[0].configuration = PropertyList(pppSettings);
        }
    };
    // enable stops with ownership after the record is written, and ethernet, already read, is
    // never set.
    EXPECT_EQ(sentenceOf([&] { machine.proxy.enable(machine.files); }), ownership);
    EXPECT_FALSE(machine.logHas("set ethernet"));
    EXPECT_TRUE(machine.record());
    EXPECT_EQ(machine.preferences->stored("ethernet"), std::nullopt);
    machine.expectReleased();
}

TEST(SoftwareProxyTest, EveryFailedEnableLeavesARecordThatADisableCanUse) {
    struct FailureCase {
        const char* name;
        std::optional<Step> step;  // none: the authorizer refuses
        std::string sentence;
        bool recordWritten;
        bool storedChanged;
    };
    // The record is written after the service list is read and before staging; a failed apply
    // leaves the stored settings changed while the in-effect ones stay original.
    const FailureCase cases[] = {
        {"authorization", std::nullopt, noAuthorization, false, false},
        {"open", Step::openAuthorized, cannotOpen, false, false},
        {"lock", Step::lock, enableLock, false, false},
        {"service list", Step::services, noServiceList, false, false},
        {"staging", Step::set, staging, true, false},
        {"commit", Step::commit, unfinished, true, false},
        {"application", Step::apply, unfinished, true, true},
    };
    for (const FailureCase& failure : cases) {
        SCOPED_TRACE(failure.name);
        Machine machine;
        if (failure.step) {
            machine.preferences->failOn(*failure.step);
        } else {
            machine.authorizer->refuse = true;
        }
        EXPECT_EQ(sentenceOf([&] { machine.proxy.enable(machine.files); }), failure.sentence);
        EXPECT_EQ(machine.recordExists(), failure.recordWritten);
        // Judged on the stored preferences, as every reader of them sees them.
        EXPECT_EQ(machine.proxy.isApplied(machine.files), failure.storedChanged);
        if (failure.storedChanged) {
            EXPECT_EQ(machine.preferences->stored("wifi"), PropertyList(applied(wifiSettings)));
            EXPECT_EQ(machine.preferences->inEffect("wifi"), PropertyList(wifiSettings));
        } else {
            machine.expectOriginal(true);
        }
        machine.expectReleased();
        // No authorizer is created when the authorizer refuses; otherwise exactly one.
        EXPECT_EQ(machine.authorizer->created, failure.step ? 1 : 0);

        // With the failure gone, a disable puts everything back.
        machine.preferences->startOver();
        machine.proxy.disable(machine.files);
        machine.expectOriginal(true);
        EXPECT_FALSE(machine.recordExists());
        machine.expectReleased();
    }
}

TEST(SoftwareProxyTest, EveryFailedDisableKeepsTheRecordForTheNextTry) {
    struct FailureCase {
        const char* name;
        std::optional<Step> step;  // none: the authorizer refuses
        int call;
        std::string sentence;
        bool restored;  // the stored settings are already back
    };
    // call picks which service list read fails: on call 1 nothing is restored yet, on call 2, the
    // read-back, the stored settings are already back.
    const FailureCase cases[] = {
        {"authorization", std::nullopt, 0, noAuthorization, false},
        {"open", Step::openAuthorized, 0, cannotOpen, false},
        {"lock", Step::lock, 0, disableLock, false},
        {"service list", Step::services, 1, noRecordedList, false},
        {"service list read back", Step::services, 2, noRecordedList, true},
        {"staging", Step::set, 2, staging, false},
        {"commit", Step::commit, 0, unfinished, false},
        {"application", Step::apply, 0, unfinished, true},
    };
    for (const FailureCase& failure : cases) {
        SCOPED_TRACE(failure.name);
        Machine machine;
        machine.proxy.enable(machine.files);
        machine.preferences->startOver();
        const auto record = machine.record();
        if (failure.step) {
            machine.preferences->failOn(*failure.step, failure.call);
        } else {
            machine.authorizer->refuse = true;
        }
        EXPECT_EQ(sentenceOf([&] { machine.proxy.disable(machine.files); }), failure.sentence);
        // The record is unchanged after every failure, so the retry below can still use it.
        EXPECT_EQ(machine.record(), record);
        if (failure.restored) {
            EXPECT_EQ(machine.preferences->stored("wifi"), PropertyList(wifiSettings));
        } else {
            machine.expectTakenOver();
        }
        machine.expectReleased();

        // The retry clears the refusal and starts the preferences over; disable must then restore
        // everything and remove the record.
        machine.authorizer->refuse = false;
        machine.preferences->startOver();
        machine.proxy.disable(machine.files);
        machine.expectOriginal(true);
        EXPECT_FALSE(machine.recordExists());
        machine.expectReleased();
    }
}

TEST(SoftwareProxyTest, ARecordedServiceWithoutProxiesProtocolStopsTheDisable) {
    Machine machine;
    machine.proxy.enable(machine.files);
    // ethernet loses its Proxies protocol, so disable cannot restore its recorded absence, stops
    // with noRecordedProxies and keeps the record.
    machine.preferences->services[1].hasProxies = false;
    EXPECT_EQ(sentenceOf([&] { machine.proxy.disable(machine.files); }), noRecordedProxies);
    EXPECT_TRUE(machine.recordExists());
    machine.expectReleased();
}

TEST(SoftwareProxyTest, AReadBackThatDiffersKeepsTheRecord) {
    struct ReadBackCase {
        const char* name;
        std::size_t service;
        PropertyList readBack;
    };
    const ReadBackCase cases[] = {
        {"Wi-Fi with other settings", 0, Settings{{"HTTPEnable", 0}}},
        {"Ethernet, recorded as absent, with an empty configuration", 1, Settings{}},
    };
    for (const ReadBackCase& readBack : cases) {
        SCOPED_TRACE(readBack.name);
        Machine machine;
        machine.proxy.enable(machine.files);
        // Reads of the disable: current (ethernet, wifi), apply test
        // (ethernet, wifi), then the read-back. The service changes once the
        // restore is stored.
        machine.preferences->onConfigurationRead = [&](int read) {
            // Changing the service at read 5 makes the read-back differ from the recorded before
            // settings; an empty Ethernet dictionary is not the recorded missing configuration.
            if (read == 5) {
                machine.preferences->services[readBack.service].configuration = readBack.readBack;
            }
        };
        // disable answers notRestored and keeps the record in both cases.
        EXPECT_EQ(sentenceOf([&] { machine.proxy.disable(machine.files); }), notRestored);
        EXPECT_TRUE(machine.recordExists());
        machine.expectReleased();
    }
}

TEST(SoftwareProxyTest, DisablingWithoutARecordTouchesNothing) {
    Machine machine;
    // With no record, no authorizer is created and nothing is logged.
    machine.proxy.disable(machine.files);
    EXPECT_EQ(machine.authorizer->created, 0);
    EXPECT_TRUE(machine.preferences->log.empty());
}

TEST(SoftwareProxyTest, WhatIsAppliedDependsOnTheRecordAndTheManagedServices) {
    Machine machine;
    // Without a record the preferences are not even opened.
    machine.preferences->services.clear();
    // Without a record isApplied is false at once, even with no services, and the log stays empty.
    EXPECT_FALSE(machine.proxy.isApplied(machine.files));
    EXPECT_TRUE(machine.preferences->log.empty());

    Machine withRecord;
    withRecord.proxy.enable(withRecord.files);
    withRecord.preferences->log.clear();
    EXPECT_TRUE(withRecord.proxy.isApplied(withRecord.files));
    // With a record, isApplied opens an unauthorized session and never locks; created is still 1
    // from the enable.
    EXPECT_EQ(withRecord.preferences->log.front(), "open Talvo IP");
    EXPECT_FALSE(withRecord.logHas("lock"));
    EXPECT_EQ(withRecord.authorizer->created, 1);

    withRecord.preferences->startOver();
    withRecord.preferences->failOn(Step::open, 1);
    EXPECT_EQ(sentenceOf([&] { withRecord.proxy.isApplied(withRecord.files); }), cannotOpen);

    // A Wi-Fi service added since is not applied until the next enable.
    withRecord.preferences->services.push_back({"wifi-2", std::string(wifiInterfaceType), std::nullopt});
    // A managed service missing from the record makes isApplied false; the next enable adds it to
    // absent.
    EXPECT_FALSE(withRecord.proxy.isApplied(withRecord.files));
    withRecord.proxy.enable(withRecord.files);
    EXPECT_TRUE(withRecord.proxy.isApplied(withRecord.files));
    EXPECT_EQ(withRecord.record()->absent, (std::vector<std::string>{"ethernet", "wifi-2"}));

    // A recorded service turned off is left alone by enable and isApplied,
    // but restored by disable.
    withRecord.preferences->services[0].enabled = false;
    // A recorded service turned off is skipped by enable and isApplied, while disable still
    // restores it.
    withRecord.proxy.enable(withRecord.files);
    EXPECT_TRUE(withRecord.proxy.isApplied(withRecord.files));
    withRecord.proxy.disable(withRecord.files);
    withRecord.expectOriginal(true);

    for (auto& service : withRecord.preferences->services) {
        service.interfaceType = "PPP";
    }
    // The record was removed by the disable above, and with no managed service enable fails
    // without writing a new one.
    EXPECT_EQ(sentenceOf([&] { withRecord.proxy.enable(withRecord.files); }), noManagedService);
    EXPECT_FALSE(withRecord.recordExists());
}

TEST(SoftwareProxyTest, WithARecordButNoManagedServiceTheCheckFails) {
    Machine machine;
    machine.proxy.enable(machine.files);
    for (auto& service : machine.preferences->services) {
        service.interfaceType = "PPP";
    }
    // With a record but no managed service, isApplied and enable both fail; a failing service list
    // gives noServiceList instead.
    EXPECT_EQ(sentenceOf([&] { machine.proxy.isApplied(machine.files); }), noManagedService);
    EXPECT_EQ(sentenceOf([&] { machine.proxy.enable(machine.files); }), noManagedService);
    machine.preferences->failOn(Step::services);
    EXPECT_EQ(sentenceOf([&] { machine.proxy.isApplied(machine.files); }), noServiceList);
    machine.expectReleased();
}

TEST(SoftwareProxyTest, AFirstVersionRecordIsNotAppliedUntilTheNextEnableUpgradesIt) {
    Machine machine;
    SoftwareProxyBackup first;
    first.schema = 1;
    first.before = {{"wifi", SoftwareProxy::propertyListData(wifiSettings)}};
    first.applied = {{"wifi", SoftwareProxy::propertyListData(SoftwareProxy::appliedSettings(wifiSettings, 1))}};
    machine.files.write(first.encoded(), SoftwareProxyBackup::filename);
    // Wi-Fi holds the schema 1 applied settings and Ethernet is made PPP, so only the recorded
    // wifi is managed.
    machine.preferences->services[0].configuration = PropertyList(SoftwareProxy::appliedSettings(wifiSettings, 1));
    machine.preferences->services[1].interfaceType = "PPP";

    // A schema 1 record is not counted as applied; enable upgrades it to schema 2 with
    // previousApplied holding the old applied map, and disable still restores wifi's before
    // settings.
    EXPECT_FALSE(machine.proxy.isApplied(machine.files));
    machine.proxy.enable(machine.files);
    EXPECT_TRUE(machine.proxy.isApplied(machine.files));
    EXPECT_EQ(machine.record()->schema, 2);
    EXPECT_EQ(machine.record()->previousApplied, first.applied);
    machine.proxy.disable(machine.files);
    EXPECT_EQ(machine.preferences->stored("wifi"), PropertyList(wifiSettings));
}

TEST(SoftwareProxyTest, DeletedServicesAreSkippedAndTheRecordStillGoes) {
    Machine machine;
    machine.proxy.enable(machine.files);
    // With wifi deleted, disable restores ethernet, skips wifi and removes the record.
    machine.preferences->services.erase(machine.preferences->services.begin());
    machine.proxy.disable(machine.files);
    EXPECT_EQ(machine.preferences->stored("ethernet"), std::nullopt);
    EXPECT_FALSE(machine.recordExists());

    Machine emptied;
    emptied.proxy.enable(emptied.files);
    emptied.preferences->services.clear();
    emptied.preferences->log.clear();
    emptied.proxy.disable(emptied.files);
    // With every service gone nothing is committed, yet the record is still removed.
    EXPECT_FALSE(emptied.logHas("commit"));
    EXPECT_FALSE(emptied.recordExists());
}

TEST(SoftwareProxyTest, ADisableAfterAnApplicationThatFailedRestoresTheBeforeSettings) {
    Machine machine;
    // With apply failing on call 1, enable ends unfinished; the following disable restores the
    // before settings and removes the record.
    machine.preferences->failOn(Step::apply, 1);
    EXPECT_EQ(sentenceOf([&] { machine.proxy.enable(machine.files); }), unfinished);
    machine.proxy.disable(machine.files);
    machine.expectOriginal(true);
    EXPECT_FALSE(machine.recordExists());
}

}  // namespace
}  // namespace talvo
