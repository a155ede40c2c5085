/*
 * Tests MacRuntime's software-connection and browser operations over the RuntimeTest bench's
 * temporary private files, fake keychain and scripted machine. enableSoftwareConnection is checked
 * for the order of its refusals, for committing the software configuration through a transaction
 * before turning on the system proxy, and for passing on cancellation and check failures.
 * saveSoftwareChoices and replaceSoftwareRules are checked to touch only the rule file, and
 * prepareBrowser for its refusals and for reading browser policies once. Most cases snapshot every
 * private file before and after a call to prove that a refusal wrote nothing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "TalvoMac/routing/BrowserProfile.hpp"
#include "TalvoMac/runtime/NativeJournalStore.hpp"
#include "core/AccessCode.hpp"
#include "core/LifecycleError.hpp"
#include "core/SoftwareRules.hpp"
#include "core/Uuid.hpp"
#include "tests/TalvoMac/runtime/RuntimeFixture.hpp"
#include "tests/support/LifecycleTesting.hpp"
#include "tests/support/UserFacingTesting.hpp"

namespace talvo {
namespace {

using test::refusalOf;
using test::sentenceOf;

// Refusal sentences named after the condition each reports; the tests match them exactly.
const std::string otherUser = "请使用安装 Talvo IP 时的 Mac 账号。若尚未完成安装，请先运行安装包。";
const std::string changedConfig = "配置已被其他程序修改；未停止服务或覆盖文件，请检查恢复记录。";
const std::string finishUninstall = "先继续完成卸载连接设置。";
const std::string restoreFirst = "请先恢复连接，再启用软件连接。";
const std::string softwareNotStarted = "软件连接未启动，系统网络设置未改动。";
const std::string enableFirst = "请先在软件连接步骤启用设置，再保存软件选择。";
const std::string rulesMissing = "软件选择记录缺失，请重新启用软件连接。";
const std::string rulesChanged = "软件选择已被其他程序更改，请刷新后重试。";
const std::string configureFirst = "请先完成 Talvo IP 连接配置，再设置浏览器。";
const std::string switchOff = "此安装包未启用浏览器测试功能。请联系服务方获取获授权的测试包。";

class SoftwareOperationsTest : public test::RuntimeTest {
protected:
    // Every private file with its contents.
    std::map<std::string, std::string> privateState() const {
        // Non-recursive: only entries directly in the private root are read, keyed by file name,
        // so comparing two snapshots catches any top-level write or removal.
        std::map<std::string, std::string> state;
        for (const auto& entry : std::filesystem::directory_iterator(files.root())) {
            state[entry.path().filename().string()] = test::readFile(entry.path());
        }
        return state;
    }

    void removeActiveItem() const {
        CredentialStore(std::string(CredentialStore::appService), keychain).remove(CredentialStore::activeAccount);
    }

    Bytes softwareConfig() const {
        // The software form, built with configurationData(true, rule-file path); recordOf's plain
        // form passes false and no path.
        return AccessCode::resolve(codes.node, codes.user).configurationData(true, runtime->softwareRulesPath());
    }

    void daemonServesBothPorts() const {
        // Both proxy ports report the same listener line, a state the listener checks of
        // enableSoftwareConnection accept.
        system->listeners[7890] = {"42|Mon 10:00 core"};
        system->listeners[7891] = {"42|Mon 10:00 core"};
    }
};

using EnableSoftwareTest = SoftwareOperationsTest;

TEST_F(EnableSoftwareTest, RefusalsWinInTheirOrderAndWriteNothing) {
    install(record);
    // Every fault at once, then mended one by one in the order they count.
    system->fail("assertCurrentUser", std::make_exception_ptr(std::runtime_error("owner.uid")), 1);
    // Each following fault blocks a later check: a foreign config.json, a receipt marked
    // uninstalling, no active keychain item and a schema-less recovery record.
    put(MacRuntime::configurationFile, "{}");
    MacReceipt receipt = *runtime->readReceipt();
    receipt.uninstalling = true;
    runtime->writeReceipt(receipt);
    removeActiveItem();
    put("software-proxy-backup.json", "{}");

    struct Stage {
        std::string refusal;
        std::function<void()> mend;
    };
    // Each stage expects one refusal, then mends its fault so the next check is reached.
    // restoreFirst comes twice: first for the missing keychain item, then for no listener on 7890,
    // which the last mend supplies.
    const Stage stages[] = {
        {otherUser, [] {}},
        {changedConfig, [&] { put(MacRuntime::configurationFile, test::configOf(record)); }},
        {finishUninstall,
         [&] {
             receipt.uninstalling = false;
             runtime->writeReceipt(receipt);
         }},
        {restoreFirst, [&] { keychain->setItem(std::string(CredentialStore::appService), "active", record); }},
        {restoreFirst, [&] { system->listeners[7890] = {"42|core"}; }},
    };
    for (const Stage& stage : stages) {
        const auto before = privateState();
        EXPECT_EQ(refusalOf([&] { runtime->enableSoftwareConnection({}); }), stage.refusal);
        EXPECT_EQ(privateState(), before) << stage.refusal;
        stage.mend();
    }
    // Last, the damaged recovery record stops it, still before any write.
    const auto before = privateState();
    // Once every earlier check is met, decoding software-proxy-backup.json fails, and that raw
    // error passes through as "other:" rather than a sentence.
    EXPECT_EQ(refusalOf([&] { runtime->enableSoftwareConnection({}); }), "other: software-proxy-backup: schema is missing");
    EXPECT_EQ(privateState(), before);
    EXPECT_TRUE(system->callsOf("enableSoftwareProxy").empty());
    EXPECT_EQ(activeItem(), record);
}

TEST_F(EnableSoftwareTest, SwitchesTheCommittedConfigurationThenTheSystemProxy) {
    struct RulesCase {
        const char* label;
        std::optional<Bytes> rules;
    };
    const Bytes chosen = SoftwareRules({"/Applications/Notes.app"}, {}).data();
    // Without a rule file, an empty default is written; a chosen file must survive unchanged.
    const RulesCase cases[] = {{"missing", std::nullopt}, {"existing", chosen}};
    for (const RulesCase& c : cases) {
        SCOPED_TRACE(c.label);
        // install leaves the rule file alone, so each case removes it itself.
        files.remove(SoftwareRules::filename);
        install(record);
        if (c.rules) {
            put(SoftwareRules::filename, *c.rules);
        }
        daemonServesBothPorts();
        system->softwareProxy = false;
        // Clears the call log so that perform and the final enableSoftwareProxy are judged for
        // this case only.
        system->clearCalls();

        runtime->enableSoftwareConnection({});

        // The file was there before the transaction's check read it.
        EXPECT_EQ(file(SoftwareRules::filename), textOf(c.rules.value_or(SoftwareRules().data())));
        EXPECT_EQ(activeItem(), test::recordOf(codes, softwareConfig()));
        EXPECT_EQ(file(MacRuntime::configurationFile), textOf(softwareConfig()));
        EXPECT_EQ(file("transaction.json"), std::nullopt);
        // Exactly one perform call, with restart; enabling the proxy is the very last machine
        // call.
        EXPECT_EQ(system->callsOf("perform"), std::vector<std::string>{"perform restart"});
        EXPECT_EQ(system->calls().back(), "enableSoftwareProxy");
        EXPECT_TRUE(system->softwareProxy);
        EXPECT_TRUE(runtime->readReceipt()->routingFindings);
    }
}

TEST_F(EnableSoftwareTest, TheSoftwareFormAlreadyCommittedRunsNoTransaction) {
    // The committed record is already in the software form, so no transaction runs, as the call
    // list below shows.
    install(test::recordOf(codes, softwareConfig()));
    put(SoftwareRules::filename, SoftwareRules().data());
    daemonServesBothPorts();

    runtime->enableSoftwareConnection({});
    // No check, apply or journal: after the findings the next machine call
    // is the final check of 7891.
    EXPECT_EQ(system->calls(), (std::vector<std::string>{
                                   "assertCurrentUser",
                                   "verifiedListener 7890 system/com.talvo.ip.connection 4",
                                   "verifiedListener 7891 system/com.talvo.ip.connection 4",
                                   "verifiedListener 7891 system/com.talvo.ip.connection 4",
                                   "enableSoftwareProxy",
                               }));
    EXPECT_EQ(file("transaction.json"), std::nullopt);
}

TEST_F(EnableSoftwareTest, NothingOn7891AfterTheSwitchLeavesTheSystemProxyAlone) {
    install(test::recordOf(codes, softwareConfig()));
    // Only 7890 answers, so the final check of 7891 fails with softwareNotStarted before the
    // system proxy is touched.
    system->listeners[7890] = {"42|core"};
    EXPECT_EQ(sentenceOf([&] { runtime->enableSoftwareConnection({}); }), softwareNotStarted);
    EXPECT_TRUE(system->callsOf("enableSoftwareProxy").empty());
    EXPECT_FALSE(system->softwareProxy);
}

TEST_F(EnableSoftwareTest, TheTransactionsErrorsPassOnAndTheOperationsTokenCancelsIt) {
    install(record);
    daemonServesBothPorts();
    std::stop_source cancelled;
    // A token stopped before the call: the transaction reports cancelled, and the committed record
    // stays with no transaction.json left.
    cancelled.request_stop();
    EXPECT_EQ(test::lifecycleErrorOf([&] { runtime->enableSoftwareConnection(cancelled.get_token()); }),
              LifecycleError::cancelled);
    EXPECT_EQ(activeItem(), record);
    EXPECT_EQ(file("transaction.json"), std::nullopt);

    // A wrong exit for the new form; the old one checks out again.
    system->probes = {{{0, "198.18.0.2", true}, 1}, {{0, "198.18.0.1", true}, 1}};
    EXPECT_EQ(test::lifecycleErrorOf([&] { runtime->enableSoftwareConnection({}); }),
              LifecycleError::configurationFailed);
    EXPECT_EQ(activeItem(), record);
    EXPECT_EQ(file(MacRuntime::configurationFile), textOf(test::configOf(record)));
    EXPECT_TRUE(system->callsOf("enableSoftwareProxy").empty());
    // Only the transaction's own steps speak in the detail.
    EXPECT_TRUE(runtime->failureDetail()->starts_with("检查连接："));
}

using SaveChoicesTest = SoftwareOperationsTest;

TEST_F(SaveChoicesTest, StoresAChoiceInTheRuleFileOnly) {
    install(test::recordOf(codes, softwareConfig()));
    put(SoftwareRules::filename, SoftwareRules().data());
    // The full software state saveSoftwareChoices needs: the software form committed, an empty
    // rule file and the proxy applied.
    system->softwareProxy = true;
    auto expected = privateState();

    // false puts the app in SoftwareRules' second list, and nullopt then removes it again, leaving
    // the empty default. Only the rule file changes, with no perform or proxy call.
    runtime->saveSoftwareChoices("/Applications/Notes.app", false);
    expected[std::string(SoftwareRules::filename)] = textOf(SoftwareRules({}, {"/Applications/Notes.app"}).data());
    EXPECT_EQ(privateState(), expected);

    runtime->saveSoftwareChoices("/Applications/Notes.app", std::nullopt);
    expected[std::string(SoftwareRules::filename)] = textOf(SoftwareRules().data());
    EXPECT_EQ(privateState(), expected);
    EXPECT_TRUE(system->callsOf("perform").empty());
    EXPECT_TRUE(system->callsOf("enableSoftwareProxy").empty());
}

TEST_F(SaveChoicesTest, RefusesWithoutTheSoftwareConnectionAndWritesNothing) {
    // The software form with route.find_process turned off, which must count as the software
    // connection not being enabled.
    nlohmann::json withoutProcessMatching = nlohmann::json::parse(textOf(softwareConfig()));
    withoutProcessMatching["route"]["find_process"] = false;
    const Bytes plainMatching = bytesOf(withoutProcessMatching.dump());
    const Bytes held = SoftwareRules({}, {"/Applications/Notes.app"}).data();

    struct SaveCase {
        const char* label;
        std::function<void()> arrange;
        std::optional<std::string> refusal;
    };
    // Each case spoils one part of the state built in the loop: a stored journal, config.json
    // removed along with the receipt hash, a configuration without process matching, the proxy
    // off, or a missing rule file. The last case keeps all of it, and since the rule file already
    // holds Notes as false, the save succeeds without writing.
    const SaveCase cases[] = {
        {"journal stored",
         [&] {
             ConfigurationJournal journal;
             journal.candidate = record;
             NativeJournalStore(files).save(journal);
         },
         enableFirst},
        {"no config.json",
         [&] {
             files.remove(MacRuntime::configurationFile);
             MacReceipt receipt = *runtime->readReceipt();
             receipt.configurationHash.reset();
             runtime->writeReceipt(receipt);
         },
         enableFirst},
        {"no process matching", [&] { install(test::recordOf(codes, plainMatching)); }, enableFirst},
        {"proxy not applied", [&] { system->softwareProxy = false; }, enableFirst},
        {"no rule file", [&] { files.remove(SoftwareRules::filename); }, rulesMissing},
        {"choice already held", [] {}, std::nullopt},
    };
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears transaction.json before each case, so every case starts without one.
        files.remove("transaction.json");
        install(test::recordOf(codes, softwareConfig()));
        put(SoftwareRules::filename, held);
        system->softwareProxy = true;
        c.arrange();
        const auto before = privateState();
        EXPECT_EQ(sentenceOf([&] { runtime->saveSoftwareChoices("/Applications/Notes.app", false); }), c.refusal);
        EXPECT_EQ(privateState(), before);
    }
}

TEST_F(SaveChoicesTest, ARuleFileChangedOrGoneSinceTheFirstReadIsLeftAlone) {
    const Bytes first = SoftwareRules().data();
    const Bytes wanted = SoftwareRules({"/Applications/Notes.app"}, {}).data();
    const Bytes other = SoftwareRules({}, {"/Applications/Mail.app"}).data();

    // replaceSoftwareRules(expected, wanted) writes only while the file still holds expected. A
    // different file or no file gives rulesChanged and is left as it was; only a match is
    // replaced.
    put(SoftwareRules::filename, other);
    EXPECT_EQ(sentenceOf([&] { runtime->replaceSoftwareRules(first, wanted); }), rulesChanged);
    EXPECT_EQ(file(SoftwareRules::filename), textOf(other));

    files.remove(SoftwareRules::filename);
    EXPECT_EQ(sentenceOf([&] { runtime->replaceSoftwareRules(first, wanted); }), rulesChanged);
    EXPECT_EQ(file(SoftwareRules::filename), std::nullopt);

    put(SoftwareRules::filename, first);
    runtime->replaceSoftwareRules(first, wanted);
    EXPECT_EQ(file(SoftwareRules::filename), textOf(wanted));
}

using PrepareBrowserTest = SoftwareOperationsTest;

TEST_F(PrepareBrowserTest, RefusalsComeInOrderAndWriteNothing) {
    struct BrowserCase {
        const char* label;
        std::function<void()> arrange;
        std::string refusal;
    };
    // The loop turns policyPrototype off for every case. The configuration refusals therefore win
    // over the switch, and only the last case, with all else intact, reaches switchOff.
    const BrowserCase cases[] = {
        {"no committed access", [&] { removeActiveItem(); }, configureFirst},
        {"no config.json", [&] { files.remove(MacRuntime::configurationFile); }, configureFirst},
        {"another config.json", [&] { put(MacRuntime::configurationFile, "{}"); }, configureFirst},
        {"switch off", [&] { system->policyPrototype = false; }, switchOff},
    };
    for (const BrowserCase& c : cases) {
        SCOPED_TRACE(c.label);
        install(record);
        // With no receipt.json, a refused call must not leave a newly made receipt behind.
        files.remove(MacRuntime::receiptFile);
        system->policyPrototype = false;
        system->clearCalls();
        c.arrange();
        const auto before = privateState();
        EXPECT_EQ(sentenceOf([&] { runtime->prepareBrowser(); }), c.refusal);
        // A receipt made from nothing is not written.
        EXPECT_EQ(privateState(), before);
        EXPECT_TRUE(system->callsOf("snapshotBrowserPolicies").empty());
    }
}

TEST_F(PrepareBrowserTest, OnlyTheFirstPreparationReadsTheBrowsersPolicies) {
    install(record);
    // Two policies, both unset, so the conflict check is called with a count of 2 and finds
    // nothing to block.
    system->browserPolicies = {{"com.google.Chrome", "ProxyMode", std::nullopt, false},
                               {"com.microsoft.Edge", "ProxyMode", std::nullopt, false}};
    const BrowserReceipt first = runtime->prepareBrowser();
    EXPECT_EQ(system->callsOf("snapshotBrowserPolicies").size(), 1u);
    EXPECT_EQ(system->callsOf("checkNoBrowserConflicts"), std::vector<std::string>{"checkNoBrowserConflicts 2"});
    EXPECT_EQ(first.before, system->browserPolicies);
    EXPECT_EQ(runtime->readReceipt()->browser, first);
    // The profile file written to the private root hashes to the profileHash in the receipt.
    EXPECT_EQ(profileHashOf(*files.read(BrowserProfile::profileFile)), first.profileHash);

    system->clearCalls();
    // With the policies cleared, a second call still returns the first receipt, so it is taken
    // from the stored receipt; the only machine call is browserPolicyEnabled.
    system->browserPolicies.clear();
    EXPECT_EQ(runtime->prepareBrowser(), first);
    EXPECT_EQ(system->calls(), std::vector<std::string>{"browserPolicyEnabled"});
}

TEST_F(PrepareBrowserTest, TheBrowsersConflictStopsBeforeAnyRecord) {
    install(record);
    // The conflict check throws a sentence, which passes through unchanged while every private
    // file stays as it was.
    system->fail("checkNoBrowserConflicts",
                 std::make_exception_ptr(UserFacingError("浏览器已有管理设置，本应用不会覆盖。请先联系原管理者。")));
    const auto before = privateState();
    EXPECT_EQ(sentenceOf([&] { runtime->prepareBrowser(); }), "浏览器已有管理设置，本应用不会覆盖。请先联系原管理者。");
    EXPECT_EQ(privateState(), before);
}

}  // namespace
}  // namespace talvo
