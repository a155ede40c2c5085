/*
 * Tests the runtime's connection check, commit and restore against the fixture's fakes: a system
 * that scripts probe answers, approval statuses and listeners and records every call, a keychain,
 * and a private file directory. Each test drives one runtime entry point, then inspects what it
 * leaves behind: the kept network report, the failure detail, the receipt, the active keychain
 * item and the recorded system calls. sentenceOf yields the user-facing sentence a failing call
 * raises, so expected texts are compared whole. The failure detail carries over between calls, so
 * looped cases clear it before each run.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "TalvoMac/runtime/NativeJournalStore.hpp"
#include "core/Cancellation.hpp"
#include "core/LifecycleError.hpp"
#include "tests/TalvoMac/runtime/RuntimeFixture.hpp"
#include "tests/support/UserFacingTesting.hpp"

namespace talvo {
namespace {

using test::sentenceOf;
using Action = MacSystem::BackgroundAction;
using State = NetworkReadinessReport::State;

// Each verdict sentence is checked twice: bare, as thrown, and with the step label in front, as
// the failure detail stores it.
const std::string deadlineSentence =
    "45 秒内未能确认连接就绪，原因尚未确定。请检查本机网络或稍后重试；如持续出现，请联系服务方。"
    "检测没有重启连接服务，也没有改为本地直连。错误编号 QTX-M101。";
const std::string wrongExitSentence =
    "检测到的出口 IP 与接入码不符。若正在换码，将恢复原配置；请联系服务方核查。错误编号 QTX-M102。";
// Thrown by commit when config.json no longer holds the record being committed, and stored as the
// detail without any label.
const std::string changedSentence = "提交前配置发生变化；已停止。";
// Thrown by restore when ownership of the service cannot be shown.
const std::string notOwned = "恢复缺少本人组件的所有权记录。";

using ConnectionCheckTest = test::RuntimeTest;

// A host given in numeric form must be reported as the dotted address. The check only probes; it
// never performs a service action.
TEST_F(ConnectionCheckTest, WaitsForTheCanonicalExpectedExitAndKeepsTheReport) {
    // 198.18.0.1 written as one decimal number.
    const Bytes numeric = test::recordOf(test::codesFor("node.talvo.net", "3323068417"));
    std::vector<std::string> progress;
    runtime->setProgressHandler([&](const std::string& line) { progress.push_back(line); });
    // The first answer fails with code 7 and no address, and the second matches, so the report
    // counts 2 attempts.
    system->probes = {{{7, "", false}, 2}, {{0, "198.18.0.1", true}, 1}};

    EXPECT_NO_THROW(runtime->checkConnection(numeric, {}));
    const auto report = runtime->lastNetworkReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->state, State::ready);
    EXPECT_EQ(report->expectedIP, "198.18.0.1");
    EXPECT_EQ(report->attempts, 2);
    EXPECT_EQ(progress.front(), "网络自测 · 等待就绪 0/45 秒 · 不重启服务");
    EXPECT_EQ(system->callsOf("selfTestProbe").front(), "selfTestProbe 7");
    // The core is verified once per check, even though the probe ran twice.
    EXPECT_EQ(system->callsOf("verifyCore").size(), 1u);
    EXPECT_TRUE(system->callsOf("perform").empty());
    // A successful check leaves no failure detail.
    EXPECT_EQ(runtime->failureDetail(), std::nullopt);
}

// A wrong exit fails at once; a deadline comes either from failing answers or from a matching
// answer that lands at 46, past the 45-second window. In every case the report is still kept, with
// the matching state.
TEST_F(ConnectionCheckTest, WrongExitAndDeadlineFailBehindTheLabelWithTheReportKept) {
    struct VerdictCase {
        test::FakeMacSystem::ProbeAnswer answer;
        State state;
        std::string sentence;
    };
    const VerdictCase cases[] = {
        {{{0, "198.18.0.2", true}, 1}, State::wrongExit, wrongExitSentence},
        {{{7, "", false}, 3}, State::deadline, deadlineSentence},
        // An answer with the right address that comes after the deadline.
        {{{0, "198.18.0.1", true}, 46}, State::deadline, deadlineSentence},
    };
    for (const VerdictCase& c : cases) {
        // Without this reset the previous case's detail would still be present when this case's
        // detail is compared.
        runtime->clearFailureDetail();
        system->probes = {c.answer};
        EXPECT_EQ(sentenceOf([&] { runtime->checkConnection(record, {}); }), c.sentence);
        ASSERT_TRUE(runtime->lastNetworkReport());
        EXPECT_EQ(runtime->lastNetworkReport()->state, c.state);
        // The detail is the thrown sentence with the check's label in front.
        EXPECT_EQ(runtime->failureDetail(), "检查连接：" + c.sentence);
    }
}

// A first check succeeds, so a report exists. A pending approval must then fail before verifyCore
// or any probe, and it drops the earlier report, so a ready report cannot outlive a refused check.
TEST_F(ConnectionCheckTest, PendingApprovalFailsBeforeAnyProbeAndClearsTheLastReport) {
    runtime->checkConnection(record, {});
    ASSERT_TRUE(runtime->lastNetworkReport());

    // Clears the calls from the first check, so the empty-call checks below see only the refused
    // one.
    system->clearCalls();
    system->approvalStatuses = {ServiceStatus::requiresApproval};
    EXPECT_EQ(sentenceOf([&] { runtime->checkConnection(record, {}); }),
              "后台权限需要批准，请在系统设置中允许 Talvo IP。");
    EXPECT_EQ(runtime->lastNetworkReport(), std::nullopt);
    EXPECT_TRUE(system->callsOf("selfTestProbe").empty());
    EXPECT_TRUE(system->callsOf("verifyCore").empty());
}

// A cancellation raised inside the probe comes out as TaskCancelled itself, not as a sentence, and
// it sets neither a report nor a detail.
TEST_F(ConnectionCheckTest, ACancelledWaitRecordsNothingAndLeavesNoReport) {
    std::stop_source source;
    system->fail("selfTestProbe", std::make_exception_ptr(TaskCancelled()));
    EXPECT_THROW(runtime->checkConnection(record, source.get_token()), TaskCancelled);
    EXPECT_EQ(runtime->lastNetworkReport(), std::nullopt);
    EXPECT_EQ(runtime->failureDetail(), std::nullopt);
}

using CommitTest = test::RuntimeTest;

// Commit stores the record as the active item and sets the receipt's hash to the SHA-256 of
// config.json. The ownership flag and the routing findings written beforehand are kept.
TEST_F(CommitTest, StoresTheRecordAndItsHashWhenConfigJsonStillHoldsIt) {
    put("config.json", test::configOf(record));
    MacReceipt receipt;
    receipt.serviceOwned = true;
    receipt.routingFindings = std::vector<std::string>{"HTTPEnable"};
    runtime->writeReceipt(receipt);

    runtime->commit(record);
    EXPECT_EQ(activeItem(), record);
    EXPECT_EQ(runtime->activeConfiguration(), record);
    // Only the hash differs from the receipt written above.
    receipt.configurationHash = sha256Hex(test::configOf(record));
    EXPECT_EQ(runtime->readReceipt(), receipt);
    EXPECT_EQ(runtime->failureDetail(), std::nullopt);
}

// With no receipt, commit creates one that is owned and carries the hash, with every other field
// left at its default.
TEST_F(CommitTest, WithoutAReceiptWritesAnOwnedOne) {
    put("config.json", test::configOf(record));
    runtime->commit(record);
    MacReceipt expected;
    expected.serviceOwned = true;
    expected.configurationHash = sha256Hex(test::configOf(record));
    EXPECT_EQ(runtime->readReceipt(), expected);
}

// Both a different config.json and a missing one count as changed. Commit stops before writing the
// keychain.
TEST_F(CommitTest, AChangedConfigurationIsRefusedWithoutTouchingTheKeychain) {
    for (const std::optional<std::string>& config :
         {std::optional<std::string>("changed"), std::optional<std::string>()}) {
        runtime->clearFailureDetail();
        // The file is removed first, so the empty-optional case runs with no config.json at all.
        files.remove("config.json");
        if (config) {
            put("config.json", *config);
        }
        EXPECT_EQ(sentenceOf([&] { runtime->commit(record); }), changedSentence);
        EXPECT_EQ(activeItem(), std::nullopt);
        // Replaced, never labelled.
        EXPECT_EQ(runtime->failureDetail(), changedSentence);
    }
}

// An earlier successful runStep does not put its label in front of commit's failure detail.
TEST_F(CommitTest, KeychainAndOtherFailuresSetTheDetailWithoutALabel) {
    put("config.json", test::configOf(record));
    runtime->runStep("更新连接配置", [] {});
    keychain->fail(test::FakeKeychain::Operation::add, KeychainError::Step::write);
    EXPECT_EQ(sentenceOf([&] { runtime->commit(record); }), "钥匙串保存失败。");
    EXPECT_EQ(runtime->failureDetail(), "钥匙串保存失败。");

    // A file system that fails every write reaches the receipt as a system
    // error, which the detail names only in general.
    struct FailingWrites : FileCalls {
        ssize_t write(int, const void*, std::size_t) const override {
            errno = EIO;
            return -1;
        }
    };
    // Static storage lives for the whole program, so it outlives the runtime built on it.
    static const FailingWrites failingWrites;
    MacRuntime failing(
        PrivateFiles(files.root(), failingWrites), SystemProxyProbe(proxySettings),
        CredentialStore(std::string(CredentialStore::appService), std::make_shared<test::FakeKeychain>()), system);
    EXPECT_THROW(failing.commit(record), std::system_error);
    EXPECT_EQ(failing.failureDetail(), "受保护凭据提交失败。");
}

class RestoreTest : public test::RuntimeTest {
protected:
    // Saves a journal in its restoring phase, with the fixture's record as the candidate and the
    // given previous record. This is the state a restore resumes from.
    void journalRestoring(const std::optional<Bytes>& previous) const {
        NativeJournalStore(files).save(ConfigurationJournal{
            .version = 1,
            .operationID = Uuid::random(),
            .previous = previous,
            .candidate = record,
            .phase = ConfigurationJournal::Phase::restoring,
        });
    }
    // A record for a different host, used as the configuration to put back.
    const Bytes previous = test::recordOf(test::codesFor("old.talvo.net", "198.18.0.1"));
};

// With nothing installed, a restore to nothing only stops the daemon. It does not wait for the
// port to be released and writes no receipt.
TEST_F(RestoreTest, ToNothingWithNothingLeftOnlyStopsTheDaemon) {
    journalRestoring(std::nullopt);
    EXPECT_NO_THROW(runtime->restore(std::nullopt, {}));
    EXPECT_EQ(system->callsOf("perform"), std::vector<std::string>{"perform stop"});
    EXPECT_TRUE(system->callsOf("waitForPortRelease").empty());
    EXPECT_EQ(runtime->readReceipt(), std::nullopt);
}

// Any single leftover (an unowned receipt with a hash, an active item, or the daemon's property
// list) makes a restore to nothing refuse before it performs anything.
TEST_F(RestoreTest, ToNothingNeedsAnOwnedReceiptWhenAnythingWasLeft) {
    struct LeftCase {
        const char* label;
        std::function<void()> leave;
    };
    const LeftCase cases[] = {
        {"a receipt with a hash, not owned",
         [&] {
             MacReceipt receipt;
             receipt.configurationHash = sha256Hex("x");
             runtime->writeReceipt(receipt);
         }},
        {"an active item", [&] { keychain->setItem(std::string(CredentialStore::appService), "active", record); }},
        {"the daemon's property list", [&] { system->daemonPlist = true; }},
    };
    for (const LeftCase& c : cases) {
        journalRestoring(std::nullopt);
        c.leave();
        system->clearCalls();
        EXPECT_EQ(sentenceOf([&] { runtime->restore(std::nullopt, {}); }), notOwned) << c.label;
        EXPECT_TRUE(system->callsOf("perform").empty()) << c.label;
        // Clears this case's leftover, so the next case leaves only its own.
        files.remove("receipt.json");
        keychain->remove(CredentialStore::appService, "active");
        system->daemonPlist = false;
    }
}

// A restore to nothing can run twice. The second run stops the daemon again and changes neither
// the receipt, config.json nor the item.
TEST_F(RestoreTest, ToNothingRunsAgainFromItsOwnEndState) {
    // What a restore to nothing leaves once it has disowned the service: the
    // stop keeps the daemon's property list, or the list may be gone.
    for (const bool plistLeft : {true, false}) {
        install(record);
        journalRestoring(std::nullopt);
        runtime->restore(std::nullopt, {});
        const std::optional<std::string> endReceipt = file("receipt.json");
        system->daemonPlist = plistLeft;
        system->clearCalls();

        EXPECT_NO_THROW(runtime->restore(std::nullopt, {})) << plistLeft;
        EXPECT_EQ(system->callsOf("perform"), std::vector<std::string>{"perform stop"}) << plistLeft;
        EXPECT_EQ(file("receipt.json"), endReceipt) << plistLeft;
        EXPECT_EQ(file("config.json"), std::nullopt) << plistLeft;
        EXPECT_EQ(activeItem(), std::nullopt) << plistLeft;
    }
}

// After an install, a restore to nothing stops the daemon and waits once for the port. It deletes
// config.json and the item, then clears ownership and the hash, but keeps the receipt's other
// fields.
TEST_F(RestoreTest, ToNothingRemovesTheCandidateAndDisownsTheService) {
    install(record);
    MacReceipt receipt = *runtime->readReceipt();
    receipt.uninstalling = false;
    receipt.routingFindings = std::vector<std::string>{"HTTPEnable"};
    runtime->writeReceipt(receipt);

    runtime->restore(std::nullopt, {});
    EXPECT_EQ(system->callsOf("perform"), std::vector<std::string>{"perform stop"});
    EXPECT_EQ(system->callsOf("waitForPortRelease").size(), 1u);
    EXPECT_EQ(file("config.json"), std::nullopt);
    EXPECT_EQ(activeItem(), std::nullopt);
    receipt.serviceOwned = false;
    receipt.configurationHash.reset();
    EXPECT_EQ(runtime->readReceipt(), receipt);
    EXPECT_EQ(runtime->activeConfiguration(), std::nullopt);
}

// Each case uses its own directory, fake system and keychain, so listener answers and injected
// failures do not carry over. The answer on port 7890 at apply is compared with the answers at
// restore. A restart is skipped only when apply's restart was cancelled and the same core answers
// at restore; otherwise restore performs once.
TEST_F(RestoreTest, PuttingThePreviousRecordBackRestartsUnlessTheCancelledCoreStillRuns) {
    struct RestartCase {
        const char* label;
        bool promptDismissed;
        std::optional<std::string> atApply;
        std::deque<std::optional<std::string>> atRestore;  // before and after its writes
        bool restarted;
    };
    const RestartCase cases[] = {
        {"same core throughout", true, "42|Mon 10:00 core", {"42|Mon 10:00 core"}, false},
        {"core restarted meanwhile", true, "42|Mon 10:00 core", {"43|Mon 10:01 core"}, true},
        {"core restarted during the writes", true, "42|Mon 10:00 core", {"42|Mon 10:00 core", "44|x"}, true},
        {"nothing listening", true, std::nullopt, {std::nullopt}, true},
        {"restart not cancelled", false, "42|Mon 10:00 core", {"42|Mon 10:00 core"}, true},
    };
    for (const RestartCase& c : cases) {
        test::TempDir directory;
        const PrivateFiles own(directory / "data");
        own.prepareDirectory();
        auto machine = std::make_shared<test::FakeMacSystem>();
        auto items = std::make_shared<test::FakeKeychain>();
        MacRuntime runtime(own, SystemProxyProbe(proxySettings),
                           CredentialStore(std::string(CredentialStore::appService), items), machine);
        own.write(test::configOf(previous), "config.json");
        MacReceipt receipt;
        receipt.serviceOwned = true;
        receipt.configurationHash = sha256Hex(test::configOf(previous));
        runtime.writeReceipt(receipt);
        machine->listeners[7890] = c.atRestore;
        // Put ahead of the restore answers, so apply reads it first.
        machine->listeners[7890].push_front(c.atApply);
        if (c.promptDismissed) {
            // Makes apply's perform fail as cancelled, the same outcome as a dismissed prompt.
            machine->fail("perform", std::make_exception_ptr(LifecycleFailure(LifecycleError::cancelled)), 1);
        }
        if (c.promptDismissed) {
            EXPECT_THROW(runtime.apply(record, {}), LifecycleFailure) << c.label;
        } else {
            runtime.apply(record, {});
        }
        machine->clearCalls();

        runtime.restore(previous, {});
        EXPECT_EQ(machine->callsOf("perform").size(), c.restarted ? 1u : 0u) << c.label;
        EXPECT_EQ(own.read("config.json"), test::configOf(previous)) << c.label;
        EXPECT_EQ(items->item(std::string(CredentialStore::appService), "active"), previous) << c.label;
        EXPECT_EQ(runtime.readReceipt()->configurationHash, sha256Hex(test::configOf(previous))) << c.label;
        // Restore forgets the cancelled activation in every case.
        EXPECT_EQ(runtime.cancelledActivation(), std::nullopt) << c.label;
    }
}

// The cancelled activation recorded by apply is forgotten even when restore fails on the user
// check.
TEST_F(RestoreTest, ForgetsTheCancelledRestartOnEveryExit) {
    install(previous);
    system->listeners[7890] = {"42|core"};
    system->fail("perform", std::make_exception_ptr(LifecycleFailure(LifecycleError::cancelled)), 1);
    EXPECT_THROW(runtime->apply(record, {}), LifecycleFailure);
    ASSERT_TRUE(runtime->cancelledActivation());

    system->fail("assertCurrentUser", std::make_exception_ptr(std::runtime_error("owner")), 2);
    EXPECT_EQ(sentenceOf([&] { runtime->restore(previous, {}); }),
              "请使用安装 Talvo IP 时的 Mac 账号。若尚未完成安装，请先运行安装包。");
    EXPECT_EQ(runtime->cancelledActivation(), std::nullopt);
    // The detail keeps apply's labelled failure and joins restore's labelled failure to it with "
    // · ".
    EXPECT_EQ(runtime->failureDetail(),
              "更新连接配置：操作已取消，已保留或恢复原状态。 · 恢复原配置：请使用安装 Talvo IP 时的 Mac "
              "账号。若尚未完成安装，请先运行安装包。");
}

// Without ownership, restore refuses and writes no config.json. After an install, a pending
// approval is reported only once the previous record is already back in the keychain and in
// config.json.
TEST_F(RestoreTest, RefusesWithoutOwnershipAndReportsPendingApprovalAfterPuttingBack) {
    EXPECT_EQ(sentenceOf([&] { runtime->restore(previous, {}); }), notOwned);
    EXPECT_EQ(file("config.json"), std::nullopt);

    install(record);
    system->approvalStatuses = {ServiceStatus::requiresApproval};
    EXPECT_EQ(sentenceOf([&] { runtime->restore(previous, {}); }),
              "旧配置已保留，但后台权限尚未批准，请保留恢复记录。");
    EXPECT_EQ(activeItem(), previous);
    EXPECT_EQ(file("config.json"), textOf(test::configOf(previous)));
}

}  // namespace
}  // namespace talvo
