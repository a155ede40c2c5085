/*
 * Drives the app model's install, replacement, connection-check and login-approval flows and
 * checks both the text the user sees (phase and message) and what reached the fakes. Each test
 * builds a model through the fixture's model(), which returns only after the first state read,
 * then starts a flow and settles the event loop before reading state back. The model is handed its
 * own FakeConfigurationRuntime as the runtime the transaction calls, so that fake's recorded calls
 * and operations show exactly what a flow passed on. Refused flows must leave those records, and
 * the system fake's perform calls, empty.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TalvoMac/app/AppFunctions.hpp"
#include "core/NetworkReadiness.hpp"
#include "tests/TalvoMac/app/AppModelFixture.hpp"

namespace talvo::test {
namespace {

class FlowsTest : public AppModelTest {
protected:
    // The code is set on the model first because replaceUserCode takes it from there; the lambda
    // captures state by reference, which holds because runToEnd waits for the operation to end.
    void replace(AppModel& state, const std::string& userCode) {
        state.setReplacementCode(QString::fromStdString(userCode));
        runToEnd(state, "检查新 IP 码", false, [&](std::stop_token stop) { state.replaceUserCode(std::move(stop)); });
    }

    // The configuration the transaction was handed las
    std::optional<Bytes> candidateConfig() const {
        // Walks the recorded calls newest first, so the latest check that carried a record wins
        // and checks without a record are skipped; with no such call the result is nullopt, which
        // makes a later comparison fail rather than crash.
        for (auto call = underTransaction->calls().rbegin(); call != underTransaction->calls().rend(); ++call) {
            if (call->operation == FakeConfigurationRuntime::Operation::check && call->record) {
                return configOf(*call->record);
            }
        }
        return std::nullopt;
    }

    // One instance lives for the whole test and is never cleared, so every model built with it in
    // a loop adds to the same call list.
    const std::shared_ptr<FakeConfigurationRuntime> underTransaction = std::make_shared<FakeConfigurationRuntime>();
};

// Each case arranges one condition that must stop the install before any system call or
// transaction operation, with its own refusal message but the same failed phase.
TEST_F(FlowsTest, AnInstallIsRefusedBeforeItChangesAnything) {
    struct RefusalCase {
        const char* what;
        std::function<void()> arrange;
        bool consent;
        std::string message;
    };
    const RefusalCase cases[] = {
        {"without consent", [] {}, false, "建立连接未完成：请先同意在这台 Mac 使用本人两码并检查连接。"},
        {"during an uninstall", [this] { writeReceipt(true, std::nullopt, true); }, true,
         "建立连接未完成：先继续完成卸载连接设置。"},
        {"with an item, before the journal",
         [this] {
             putItem(record);
             writeJournal(record);
         },
         true, "建立连接未完成：已有安装，请使用维护页。"},
        {"with a journal", [this] { writeJournal(record); }, true,
         "建立连接未完成：请先恢复上次未完成的操作。"},
        {"after an uninstall whose app removal failed", [this] { writeRemovedReceipt(); }, true,
         "建立连接未完成：先继续完成卸载连接设置。"},
        {"after an uninstall whose configuration came back",
         [this] {
             writeRemovedReceipt();
             reinstallApp();
             files.write(configOf(record), "config.json");
         },
         true, "建立连接未完成：先继续完成卸载连接设置。"},
    };
    // Each case starts from an empty private directory, no active keychain item and a reset bundle
    // change time, so no earlier case's arrangement can cause the refusal.
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : std::filesystem::directory_iterator(files.root())) {
            std::filesystem::remove_all(entry.path());
        }
        keychain->remove(CredentialStore::appService, "active");
        system->bundleChanged = FileChangeTime{};
        c.arrange();
        // The model is built after arrange so its first state read sees the arranged files and
        // item.
        const auto state = model(underTransaction);
        // Flags the state read may have set are forced off, so the refusal has to come from
        // install's own checks of the journal, receipt and item.
        state->setStateReadFailed(false);
        state->setNeedsRecovery(false);
        state->setConnectionConsent(c.consent);
        state->setNodeCode(QString::fromStdString(codes.node));
        state->setUserCode(QString::fromStdString(codes.user));
        // Calls from the model's construction are dropped, so the perform check below covers only
        // the install.
        system->clearCalls();
        state->install();
        EXPECT_TRUE(settle(*state));
        EXPECT_EQ(text(state->message()), c.message);
        EXPECT_EQ(text(state->phase()), "建立连接未完成");
        // A refused install keeps the typed user code, unlike a successful one, which clears it.
        EXPECT_EQ(text(state->userCode()), codes.user);
        EXPECT_TRUE(system->callsOf("perform").empty());
        EXPECT_TRUE(underTransaction->operations().empty());
    }
}

// The last removal of an uninstall killed (or failed) after the app went:
// its receipt stays, but the uninstall is finished, and a reinstalled app
// installs anew instead of removing itself again.
TEST_F(FlowsTest, AFirstInstallCarriesTheReceiptOfAFinishedUninstallOn) {
    // This receipt marks an uninstall whose components are all removed and carries a routing
    // finding that the new install is expected to replace.
    MacReceipt removed;
    removed.uninstalling = true;
    removed.componentsRemoved = true;
    removed.routingFindings = std::vector<std::string>{"HTTPProxy:en0"};
    runtime->writeReceipt(removed);
    reinstallApp();
    const auto state = model(underTransaction);
    // A finished uninstall does not count as one still to continue.
    EXPECT_FALSE(state->needsUninstall());
    state->setNodeCode(QString::fromStdString(codes.node));
    state->setUserCode(QString::fromStdString(codes.user));
    // A refused attempt's reload keeps offering the first install.
    state->install();
    // Without consent the install is refused, and the reload after that refusal still does not ask
    // for an uninstall.
    EXPECT_TRUE(settle(*state));
    EXPECT_EQ(text(state->phase()), "建立连接未完成");
    EXPECT_FALSE(state->needsUninstall());

    state->setConnectionConsent(true);
    state->install();
    EXPECT_TRUE(settle(*state));
    EXPECT_EQ(text(state->phase()), "步骤 1 完成 · 待配置浏览器") << text(state->message());
    // The app is not removed again, although the receipt still said it was uninstalling.
    EXPECT_TRUE(system->callsOf("perform remove-app").empty());
    const std::optional<MacReceipt> receipt = runtime->readReceipt();
    ASSERT_TRUE(receipt);
    EXPECT_TRUE(receipt->serviceOwned);
    EXPECT_FALSE(receipt->uninstalling);
    EXPECT_FALSE(receipt->componentsRemoved);
    // The admission's findings, recorded over the old receipt, stay.
    EXPECT_EQ(receipt->routingFindings, std::vector<std::string>{"SYSTEM_PROXY_READ_UNAVAILABLE"});
}

TEST_F(FlowsTest, AReplacementIsRefusedDuringRecoveryAndDuringAnUninstall) {
    // The journal left beside an install puts the model into recovery; the browser flags are set
    // so the test can see a refused replacement clear them.
    install(record);
    writeJournal(record);
    auto state = model(underTransaction);
    state->setBrowserVerified(true);
    state->setBrowserPagesChecked(true);
    replace(*state, codes.user);
    EXPECT_EQ(text(state->message()), "检查新 IP 码未完成：先恢复或完成原安装。");
    EXPECT_FALSE(state->browserVerified());
    EXPECT_FALSE(state->browserPagesChecked());

    // Deleting the journal file ends recovery; the uninstalling receipt written next becomes the
    // reason to refuse instead.
    std::filesystem::remove(files.root() / "transaction.json");
    writeReceipt(true, configOf(record), true);
    // The model is rebuilt so its first state read sees the uninstalling receipt instead of the
    // journal.
    state.reset();
    state = model(underTransaction);
    state->setStateReadFailed(false);
    // A user code for a different exit address, so a replacement that went through would be
    // visible.
    replace(*state, codesFor("node.talvo.net", "198.18.0.2").user);
    EXPECT_EQ(text(state->message()), "检查新 IP 码未完成：先继续完成卸载连接设置。");
    EXPECT_TRUE(underTransaction->operations().empty());
    EXPECT_FALSE(state->installed());
}

// The replacement must keep the stored configuration's software-routing flag and rules path and
// change only the profile, for each of three stored forms.
TEST_F(FlowsTest, AReplacementKeepsTheStoredSoftwareRouting) {
    const Codes next = codesFor("node.talvo.net", "198.18.0.2");
    const AccessProfile oldProfile = AccessCode::resolve(codes.node, codes.user);
    const AccessProfile newProfile = AccessCode::resolve(codes.node, next.user);
    struct RoutingCase {
        const char* what;
        Bytes stored;
        Bytes expected;
    };
    const RoutingCase cases[] = {
        {"software choices", oldProfile.configurationData(true, runtime->softwareRulesPath()),
         newProfile.configurationData(true, runtime->softwareRulesPath())},
        {"software routing without a rules file", oldProfile.configurationData(true, std::nullopt),
         newProfile.configurationData(true, std::nullopt)},
        {"plain", oldProfile.configurationData(false, std::nullopt), newProfile.configurationData(false, std::nullopt)},
    };
    for (const RoutingCase& c : cases) {
        SCOPED_TRACE(c.what);
        install(recordOf(codes, c.stored));
        // The fake transaction runtime reports the same stored record as active, so the
        // replacement starts from this case's configuration.
        underTransaction->active = recordOf(codes, c.stored);
        const auto state = model(underTransaction);
        replace(*state, next.user);
        EXPECT_EQ(text(state->phase()), "IP 码已更换") << text(state->message());
        EXPECT_EQ(candidateConfig(), c.expected);
        // The expected exit address now follows the new code's 198.18.0.2.
        EXPECT_EQ(state->expectedExitIP(), std::optional<QString>("198.18.0.2"));
        // A successful replacement clears the code field.
        EXPECT_TRUE(state->replacementCode().isEmpty());
    }
}

TEST_F(FlowsTest, ACheckWithoutAnItemForgetsTheEarlierReportAndStampsTheSummary) {
    install(record);
    const auto state = model();
    // The first check runs with the installed item, so it stores a network report whose summary
    // the model shows.
    runToEnd(*state, "检查连接", true, [&](std::stop_token stop) { state->checkConnection(std::move(stop)); });
    ASSERT_TRUE(runtime->lastNetworkReport());
    // A short date and a time with seconds, as the report's summary shows it.
    const std::string summary = text(state->networkSummary());
    const std::string prefix = "上次自测：";
    ASSERT_TRUE(summary.starts_with(prefix)) << summary;
    // The stamp is the text between the prefix and the first " · "; the offsets are byte counts of
    // the UTF-8 string, which is why prefix.size() is used rather than a character count.
    const std::string stamp = summary.substr(prefix.size(), summary.find(" · ") - prefix.size());
    // The model's clock is fixed at 1700000000 seconds after the epoch, whose minutes and seconds
    // read 13:20 in any time zone offset by whole hours.
    EXPECT_TRUE(stamp.ends_with("13:20")) << stamp;
    EXPECT_EQ(summary, runtime->lastNetworkReport()->customerSummary(stamp));

    // Without the active item the second check stores no report, and the summary keeps the earlier
    // stamp before the sentence saying this check did not finish.
    keychain->remove(CredentialStore::appService, "active");
    runToEnd(*state, "检查连接", true, [&](std::stop_token stop) { state->checkConnection(std::move(stop)); });
    EXPECT_FALSE(runtime->lastNetworkReport());
    EXPECT_EQ(text(state->message()), "检查连接未完成：尚未安装后台配置。");
    EXPECT_EQ(text(state->networkSummary()), stamp + " · 本次检测未完成或被取消，原因见当前进度；未修改网络。");
}

TEST_F(FlowsTest, AnInstallAwaitingApprovalOpensTheLoginItemsAndResumesOnceApproved) {
    // The statuses the fake hands to the install's service-status reads end at requiresApproval,
    // so the install stops there awaiting the user.
    system->approvalStatuses = {ServiceStatus::notRegistered, ServiceStatus::notRegistered,
                                ServiceStatus::requiresApproval};
    const auto state = model(underTransaction);
    state->setConnectionConsent(true);
    state->setNodeCode(QString::fromStdString(codes.node));
    state->setUserCode(QString::fromStdString(codes.user));
    state->install();
    EXPECT_TRUE(settle(*state));
    EXPECT_EQ(state->pendingApprovalRequest(), AppModel::ApprovalRequest::install);
    EXPECT_TRUE(state->needsApproval());
    EXPECT_EQ(system->callsOf("openSystemSettingsLoginItems").size(), 1u);
    EXPECT_EQ(text(state->userCode()), codes.user);

    // Once the fake reports the service as enabled with its daemon plist present, coming back to
    // the foreground resumes the pending install.
    system->approvalStatuses = {ServiceStatus::enabled};
    system->daemonPlist = true;
    state->applicationDidBecomeActive();
    // The resumed install starts from the activation rather than from run, so the test first waits
    // for its phase and only then settles.
    EXPECT_TRUE(waitUntil([&] { return text(state->phase()) == "步骤 1 完成 · 待配置浏览器"; }))
        << text(state->phase()) << " " << text(state->message());
    EXPECT_TRUE(settle(*state));
    // The exit address in the message is the fixture's exitAddress.
    EXPECT_EQ(text(state->message()), "本次出口检查通过：198.18.0.1。下一步：打开浏览器授权。");
    EXPECT_TRUE(state->userCode().isEmpty());
    // The main app is registered exactly once, which is also what turns the menu at login on.
    EXPECT_EQ(system->callsOf("registerService mainApp"), std::vector<std::string>{"registerService mainApp "});
    EXPECT_TRUE(state->menuAtLogin());
}

}  // namespace
}  // namespace talvo::test
