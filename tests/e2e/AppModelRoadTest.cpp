// The app model's connection flows end to end: the road driver runs the
// model headless as the desktop app, as the owner user, through the
// sandbox's management script, service manager, launcher and proxy core.
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <thread>

#include "TalvoMac/runtime/StoredAccess.hpp"
#include "core/AccessCode.hpp"
#include "platform/ServiceManager.hpp"
#include "tests/e2e/DriverBundleTest.hpp"
#include "tests/e2e/RoadFixture.hpp"

namespace talvo::e2e {
namespace {

// Asks the service manager channel how often the owner's login items settings were opened; a reply
// without a count yields -1.
int loginItemsOpenings() {
    return ServiceManagerChannel().request({{"op", "loginItemsOpenings"}, {"uid", ownerUid}}).value("count", -1);
}

// Linear search of a JSON array; only elements equal to the given string match.
bool contains(const nlohmann::json& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Each test runs the model through driver() and checks the JSON state it prints: phase, message,
// codes and flags.
class AppModelRoadTest : public DriverBundleTest {
protected:
    // Precondition for the tests that need a committed connection: the first codes installed and
    // the model at the step-1-done phase.
    void installFirst() {
        const auto installed = driver("model-install", first);
        ASSERT_EQ(installed.value("phase", ""), "步骤 1 完成 · 待配置浏览器") << installed.dump();
    }

    const test::Codes first = test::codesFor("127.0.0.2", "127.0.0.2");
};

TEST_F(AppModelRoadTest, AnInstallThroughTheModelCommitsAndRegistersTheLoginItem) {
    // Each phase listed here must show in the model's phase history as well as the final phase and
    // message.
    const auto result = driver("model-install", first);
    EXPECT_EQ(result.value("phase", ""), "步骤 1 完成 · 待配置浏览器") << result.dump();
    EXPECT_EQ(result.value("message", ""), "本次出口检查通过：127.0.0.2。下一步：打开浏览器授权。");
    for (const char* phase : {"建立连接", "只读准入检查", "请求系统后台权限"}) {
        EXPECT_TRUE(contains(result["phases"], phase)) << phase << " " << result.dump();
    }
    // The "?" default tells a missing key from a cleared one: after install, both codes must be
    // present and empty.
    EXPECT_EQ(result.value("nodeCode", "?"), "");
    EXPECT_EQ(result.value("userCode", "?"), "");
    EXPECT_EQ(result.value("installed", false), true);
    EXPECT_EQ(result.value("menuAtLogin", false), true);
    EXPECT_EQ(result.value("expectedExitIP", ""), "127.0.0.2");
    // The committed configuration must be exactly what the first codes produce.
    EXPECT_EQ(privateFile("config.json"), configurationOf(first));
}

TEST_F(AppModelRoadTest, ReplacementCheckAndResumeRunOnTheCommittedConnection) {
    installFirst();
    // Replacing with the same user code leaves config.json unchanged; then the check and the
    // resume run on that committed connection.
    const auto replaced = driver("model-replace " + shellQuote(first.user));
    EXPECT_EQ(replaced.value("phase", ""), "IP 码已更换") << replaced.dump();
    EXPECT_EQ(replaced.value("message", ""),
              "新 IP 配置已保存，本次连接检查返回 127.0.0.2。仍需分别验证 Chrome 页面与 Edge 本地网络。");
    EXPECT_EQ(privateFile("config.json"), configurationOf(first));

    const auto checked = driver("model-check");
    EXPECT_EQ(checked.value("phase", ""), "出口正常 · 软件连接待设置") << checked.dump();
    EXPECT_TRUE(checked.value("message", "").starts_with("专属出口检查通过：127.0.0.2。"));
    const std::string summary = checked.value("networkSummary", "");
    // The self-test summary must start with its prefix and name the exit IP.
    EXPECT_TRUE(summary.starts_with("上次自测：")) << summary;
    EXPECT_NE(summary.find("127.0.0.2"), std::string::npos) << summary;

    const auto resumed = driver("model-resume");
    EXPECT_EQ(resumed.value("phase", ""), "已连接") << resumed.dump();
    EXPECT_EQ(resumed.value("message", ""), "连接已恢复，下次登录时会自动启动。");
    // A resumed connection must have a listener on 7890 within 10 seconds.
    EXPECT_NE(waitForListener(7890, 10), 0);
}

TEST_F(AppModelRoadTest, AnInstallHeldForApprovalFinishesOnceApproved) {
    // With approval held, the install blocks, so the driver runs on its own thread while this
    // thread watches for the app to open the login items settings.
    writeSetting("approval", "hold");
    const int openingsBefore = loginItemsOpenings();
    CommandResult held;
    std::thread app([&] {
        held = run(shellQuote(driverPath) + " model-install --await-approval " + shellQuote(first.node) + " " +
                       shellQuote(first.user),
                   ownerUid);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 100 ms for up to 60 seconds until the openings count rises; exactly one more
    // opening is expected.
    while (loginItemsOpenings() == openingsBefore && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(loginItemsOpenings(), openingsBefore + 1);
    // Switches approval back to automatic and approves the job through launchctl, which lets the
    // blocked driver finish before the join.
    writeSetting("approval", "automatic");
    EXPECT_EQ(run("launchctl approve system/com.talvo.ip.connection").status, 0);
    app.join();

    // Parsing without exceptions turns bad output into a discarded value, so the is_object check
    // fails and shows the raw output.
    const auto result = nlohmann::json::parse(held.output, nullptr, false);
    ASSERT_TRUE(result.is_object()) << held.output;
    EXPECT_TRUE(contains(result["phases"], "请求系统后台权限"));
    EXPECT_EQ(result.value("phase", ""), "步骤 1 完成 · 待配置浏览器") << result.dump();
    EXPECT_EQ(result.value("pending", true), false);
    EXPECT_EQ(privateFile("config.json"), configurationOf(first));
}

TEST_F(AppModelRoadTest, APromptCancelledAtAReplacementsRestartKeepsTheFirstCodes) {
    installFirst();
    // The cancel answer is set back to allow right after the driver returns, so later steps and
    // teardown see prompts allowed.
    writeSetting("prompt-answer", "cancel");
    // Differs from the first codes only in the user code, which leads to 127.0.0.3.
    const test::Codes other = test::codesFor("127.0.0.2", "127.0.0.3");
    const auto result = driver("model-replace " + shellQuote(other.user));
    writeSetting("prompt-answer", "allow");
    EXPECT_EQ(result.value("phase", ""), "检查新 IP 码已取消") << result.dump();
    EXPECT_EQ(result.value("message", ""), "更新连接配置：操作已取消，已保留或恢复原状态。");
    EXPECT_EQ(result.value("installed", false), true);
    EXPECT_EQ(privateFile("config.json"), configurationOf(first));
    // A cancelled replacement leaves the first configuration in place and no transaction file
    // behind.
    EXPECT_EQ(privateFile("transaction.json"), std::nullopt);
}

TEST_F(AppModelRoadTest, AChangeKilledMidwayIsRecoveredThroughTheModel) {
    installFirst();
    const test::Codes second = test::codesFor("127.0.0.2", "127.0.0.2", "", "8443");
    // The driver is killed once the apply step starts, so the shell reports 128 + SIGKILL, that is
    // 128 + 9 = 137.
    const CommandResult killed = run(shellQuote(driverPath) + " --kill-after apply replace " + shellQuote(second.node) +
                                         " " + shellQuote(second.user),
                                     ownerUid);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.output;

    // After the interrupted change the model asks for recovery before anything else.
    const auto state = driver("model-state");
    EXPECT_EQ(state.value("needsRecovery", false), true) << state.dump();
    EXPECT_EQ(state.value("message", ""), "上次操作尚未完成。请先点击恢复，不要重复安装或换码。");

    const auto recovered = driver("model-recover");
    EXPECT_EQ(recovered.value("phase", ""), "恢复完成") << recovered.dump();
    EXPECT_EQ(recovered.value("needsRecovery", true), false);
    EXPECT_EQ(recovered.value("expectedExitIP", ""), "127.0.0.2");
    // Recovery restores the first codes, not the half-applied second ones.
    EXPECT_EQ(privateFile("config.json"), configurationOf(first));
}

}  // namespace
}  // namespace talvo::e2e
