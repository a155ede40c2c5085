/*
 * Tests how a newly built model reads its starting state from the fixture's files, keychain and
 * system fake. That state is installed, needsUninstall, needsRecovery, needsApproval, the phase
 * and the message. While an InstanceLock on the same files is held, a second model must stay
 * inert. A table of arrangements is each run on a reset directory, keychain and system fake, and
 * also checks whether construction read the keychain. The last two tests cover an unreadable
 * record, whose failure a refresh retries, and stored codes that no longer resolve.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TalvoMac/app/AppFunctions.hpp"
#include "core/AccessCodeError.hpp"
#include "tests/TalvoMac/app/AppModelFixture.hpp"

namespace talvo::test {
namespace {

// Shown when nothing is installed. installedMessage follows a successfully read record.
const std::string initialMessage = "输入服务方提供的连接码和 IP 码，按提示完成连接。";
const std::string installedMessage =
    "已读取原配置。请完成下方尚未设置的项目。开机或唤醒后，连接可能需要约 30 "
    "秒准备；使用专属出口前请检查连接，确认本次出口检查通过。等待时间因网络而异。";

using StateReadTest = AppModelTest;

// With the lock held elsewhere, the model shows the "already running" message, asks running about
// a single identifier, never touches the keychain, and has no transaction.
TEST_F(StateReadTest, ASecondCopyStaysInertAndBringsTheFirstForward) {
    const InstanceLock held(files);
    const auto second = model();
    EXPECT_EQ(text(second->message()), "已有安装或维护窗口正在运行，请切换到原窗口。");
    EXPECT_EQ(text(second->phase()), "等待输入");
    EXPECT_EQ(running->asked, std::vector<std::string>{"com.talvo.ip.prototype"});
    EXPECT_TRUE(keychain->calls().empty());
    EXPECT_EQ(second->transaction(), nullptr);

    bool ran = false;
    second->run("检查连接", true, [&](std::stop_token) { ran = true; });
    second->refresh();
    EXPECT_FALSE(second->readingSettings());
    EXPECT_FALSE(second->canReload());
    EXPECT_FALSE(second->canStartOperation());
    // A run wrongly started would go to the worker and post back: give it
    // the time to show itself before the check.
    for (int turn = 0; turn < 10; ++turn) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        QCoreApplication::processEvents();
    }
    // Both the run and the refresh were refused: the work never ran and the keychain was still
    // untouched.
    EXPECT_FALSE(ran);
    EXPECT_TRUE(keychain->calls().empty());
}

// Expected state after arrange and then model construction. keychainRead tells whether the
// keychain call count grew during construction.
struct StateCase {
    const char* what;
    std::function<void()> arrange;
    bool installed;
    bool needsUninstall;
    bool needsRecovery;
    bool needsApproval;
    bool keychainRead;
    std::string phase;
    std::string message;
};

TEST_F(StateReadTest, ReadsTheInstallationFromFilesKeychainAndRegistrations) {
    const StateCase cases[] = {
        {"an unfinished uninstall, even with a journal and a record",
         [this] {
             install(record);
             writeReceipt(true, configOf(record), true);
             writeJournal(record);
         },
         false, true, true, false, false, "连接设置", "上次卸载尚未完成。请点击继续卸载 Talvo IP。"},
        // The final receipt under the app that was there before it: the
        // app's removal failed (or never ran), and the uninstall goes on.
        {"the final receipt under the same app", [this] { writeRemovedReceipt(); }, false, true, false, false,
         false, "连接设置", "上次卸载尚未完成。请点击继续卸载 Talvo IP。"},
        {"the final receipt under an app put in place at its very time",
         [this] {
             writeRemovedReceipt();
             // An app changed at exactly the receipt's time still counts as the same app, so the
             // uninstall stays pending.
             system->bundleChanged = files.changeTime("receipt.json");
         },
         false, true, false, false, false, "连接设置", "上次卸载尚未完成。请点击继续卸载 Talvo IP。"},
        {"the final receipt under an app that cannot be read",
         [this] {
             writeRemovedReceipt();
             // An app whose change time cannot be read also keeps the uninstall pending.
             system->bundleChanged = std::nullopt;
         },
         false, true, false, false, false, "连接设置", "上次卸载尚未完成。请点击继续卸载 Talvo IP。"},
        // Under an app installed again after it, a complete uninstall whose
        // receipt stayed is read as nothing at all; anything that came back
        // keeps the uninstall waiting.
        {"a finished uninstall under an app installed again",
         [this] {
             writeRemovedReceipt();
             reinstallApp();
         },
         false, false, false, false, true, "等待输入", initialMessage},
        {"a finished uninstall whose record came back",
         [this] {
             writeRemovedReceipt();
             reinstallApp();
             putItem(record);
         },
         false, true, false, false, true, "连接设置", "上次卸载尚未完成。请点击继续卸载 Talvo IP。"},
        {"a finished uninstall whose configuration came back",
         [this] {
             writeRemovedReceipt();
             reinstallApp();
             files.write(configOf(record), "config.json");
         },
         false, true, false, false, false, "连接设置", "上次卸载尚未完成。请点击继续卸载 Talvo IP。"},
        {"a finished uninstall whose daemon came back",
         [this] {
             writeRemovedReceipt();
             reinstallApp();
             system->daemonPlist = true;
         },
         false, true, false, false, false, "连接设置", "上次卸载尚未完成。请点击继续卸载 Talvo IP。"},
        {"a journal and a record",
         [this] {
             install(record);
             writeJournal(record);
         },
         true, false, true, false, true, "连接设置", "上次操作尚未完成。请先点击恢复，不要重复安装或换码。"},
        {"a record", [this] { install(record); }, true, false, false, false, true, "连接设置",
         installedMessage},
        {"only an approval pending",
         [this] {
             // A receipt plus a service requiring approval gives needsApproval. The next case has
             // the same status without a receipt and reads as nothing at all.
             writeReceipt(true, std::nullopt, false);
             system->approvalStatuses = {ServiceStatus::requiresApproval};
         },
         false, false, false, true, true, "连接设置", "后台项等待用户批准，请打开系统设置。"},
        {"an approval pending for a service not owned",
         [this] { system->approvalStatuses = {ServiceStatus::requiresApproval}; }, false, false,
         false, false, true, "等待输入", initialMessage},
        {"nothing at all", [] {}, false, false, false, false, true, "等待输入", initialMessage},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case on a clean directory and keychain.
        for (const auto& entry : std::filesystem::directory_iterator(files.root())) {
            std::filesystem::remove_all(entry.path());
        }
        keychain->remove(CredentialStore::appService, "active");
        // The system fake is reset too, so each arrange sets only what differs.
        system->approvalStatuses = {ServiceStatus::notRegistered};
        system->daemonPlist = false;
        system->bundleChanged = FileChangeTime{};
        c.arrange();
        // Counted after arrange, because install and putItem may touch the keychain themselves.
        // Only the model's own reads should count.
        const std::size_t readsBefore = keychain->calls().size();

        const auto state = model();
        EXPECT_FALSE(state->stateReadFailed());
        EXPECT_EQ(state->installed(), c.installed);
        EXPECT_EQ(state->needsUninstall(), c.needsUninstall);
        EXPECT_EQ(state->needsRecovery(), c.needsRecovery);
        EXPECT_EQ(state->needsApproval(), c.needsApproval);
        EXPECT_EQ(keychain->calls().size() > readsBefore, c.keychainRead);
        EXPECT_EQ(text(state->phase()), c.phase);
        EXPECT_EQ(text(state->message()), c.message);
        // The expected exit IP is a fixed value exactly when the case is installed.
        EXPECT_EQ(state->expectedExitIP(), c.installed ? std::optional<QString>("198.18.0.1") : std::nullopt);
        if (std::string(c.what) == "nothing at all") {
            EXPECT_EQ(state->setupStep(), 0);
        }
    }
}

// Bytes that are not a record fail the read. Reload stays allowed, but operations are not. After
// install(record), a refresh reads the installation normally.
TEST_F(StateReadTest, AnUnreadableRecordFailsTheReadAndARefreshRetries) {
    putItem(bytesOf("not a record"));
    const auto state = model();
    EXPECT_TRUE(state->stateReadFailed());
    EXPECT_EQ(text(state->phase()), "读取连接设置");
    EXPECT_EQ(text(state->message()), "受保护的安装凭据无法读取。");
    EXPECT_TRUE(state->canReload());
    EXPECT_FALSE(state->canStartOperation());

    install(record);
    state->refresh();
    EXPECT_TRUE(settle(*state));
    EXPECT_FALSE(state->stateReadFailed());
    EXPECT_TRUE(state->installed());
    EXPECT_EQ(text(state->message()), installedMessage);
}

// The stored user code is one that AccessCode::resolve rejects. The read fails, yet the
// installation still counts as installed, and it has no expected exit IP.
TEST_F(StateReadTest, CodesThatNoLongerResolveFailTheReadButCountAsInstalled) {
    putItem(StoredAccess{codes.node, "QTU2.broken.0000000000000000", configOf(record)}.encoded());
    const auto state = model();
    EXPECT_TRUE(state->stateReadFailed());
    EXPECT_TRUE(state->installed());
    // resolve is called directly to capture the exact exception the read met, so the message is
    // compared without hardcoding its text.
    std::exception_ptr resolveError;
    try {
        AccessCode::resolve(codes.node, "QTU2.broken.0000000000000000");
    } catch (...) {
        resolveError = std::current_exception();
    }
    ASSERT_TRUE(resolveError);
    EXPECT_EQ(text(state->message()), userFacingMessage(resolveError));
    EXPECT_EQ(state->expectedExitIP(), std::nullopt);
}

}  // namespace
}  // namespace talvo::test
