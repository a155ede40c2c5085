// The road of a first installation and of code replacements, run by the
// runtime and the configuration transaction as the owner user.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/RoadFixture.hpp"

namespace talvo::e2e {
namespace {

using FirstInstallRoadTest = RoadTest;

TEST_F(FirstInstallRoadTest, AFirstInstallationRunsEndToEnd) {
    // A successful install has no "detail" key at all, hence the count of 0.
    const auto result = driver("install", first);
    EXPECT_EQ(result.value("outcome", ""), "done") << result.dump();
    EXPECT_EQ(result["phases"], committedPhases);
    EXPECT_EQ(result.value("state", ""), "ready");
    // The exit reported is the node's loopback address, which the core leaves from.
    EXPECT_EQ(result.value("actual", ""), "127.0.0.2");
    EXPECT_EQ(result.count("detail"), 0u);
    expectCommitted(first);
}

TEST_F(FirstInstallRoadTest, AWrongExitRollsBackToTheFirstConfiguration) {
    ASSERT_EQ(driver("install", first).value("outcome", ""), "done");
    const test::Codes wrongExit = test::codesFor("127.0.0.2", "127.0.0.3");

    const auto result = driver("replace", wrongExit);
    EXPECT_EQ(result.value("lifecycle", ""), "configurationFailed") << result.dump();
    EXPECT_EQ(result["phases"], rolledBackPhases);
    EXPECT_EQ(
        result.value("detail", ""),
        "检查连接：检测到的出口 IP 与接入码不符。若正在换码，将恢复原配置；请联系服务方核查。错误编号 QTX-M102。");
    // The rollback's own connection check passed on the first codes.
    EXPECT_EQ(result.value("state", ""), "ready");
    expectCommitted(first);
}

TEST_F(FirstInstallRoadTest, AFailedFirstInstallationLeavesNothingAndARetrySucceeds) {
    const auto failed = driver("install", test::codesFor("127.0.0.2", "127.0.0.3"));
    EXPECT_EQ(failed.value("lifecycle", ""), "configurationFailed") << failed.dump();
    EXPECT_EQ(failed["phases"], rolledBackPhases);
    // After the rollback, neither the configuration nor the transaction journal may remain.
    EXPECT_EQ(privateFile("config.json"), std::nullopt);
    EXPECT_EQ(privateFile("transaction.json"), std::nullopt);
    EXPECT_EQ(activeItem(), "absent");
    const auto receipt = nlohmann::json::parse(privateFile("receipt.json").value_or("{}"));
    EXPECT_EQ(receipt.value("serviceOwned", true), false);
    EXPECT_EQ(receipt.count("configurationHash"), 0u);
    // The core started for the failed attempt must be gone, or the retry could not take port 7890.
    EXPECT_TRUE(waitForNoListener(7890, 10));

    // The retry succeeding shows the failed attempt left nothing behind that blocks a new one.
    const auto retried = driver("install", first);
    EXPECT_EQ(retried.value("outcome", ""), "done") << retried.dump();
    expectCommitted(first);
}

TEST_F(FirstInstallRoadTest, ACancelledPromptRollsBackWithoutASecondPrompt) {
    ASSERT_EQ(driver("install", first).value("outcome", ""), "done");
    // The running core's pid is kept to prove at the end that the cancelled replace never
    // restarted it.
    const pid_t core = waitForListener(7890, 10);
    ASSERT_NE(core, 0);

    writeSetting("prompt-answer", "cancel");
    const auto result = driver("replace", test::codesFor("127.0.0.2", "127.0.0.2", "", "8443"));
    EXPECT_EQ(result.value("lifecycle", ""), "cancelled") << result.dump();
    // Only the apply failed: a second prompt, cancelled too, would have
    // failed the restore as well.
    EXPECT_EQ(result.value("detail", ""), "更新连接配置：操作已取消，已保留或恢复原状态。");
    EXPECT_EQ(result["phases"], (Phases{"prepared", "activating", "restoring", "deleted"}));
    writeSetting("prompt-answer", "allow");
    expectCommitted(first);
    // The same pid means the core from the first install kept running throughout.
    EXPECT_EQ(listenerPid(7890), core);
}

TEST_F(FirstInstallRoadTest, ADemonstrationPairIsRefusedBeforeAnythingIsWritten) {
    for (const test::Codes& codes :
         {test::codesFor("node.example", "127.0.0.2"), test::codesFor("127.0.0.2", "203.0.113.7")}) {
        const auto result = driver("install", codes);
        EXPECT_EQ(result.value("message", ""), "这是演示接入码，不能用于实际连接。请联系服务方获取已开通的接入码。")
            << result.dump();
        // No phase at all means the refusal came before the transaction started.
        EXPECT_EQ(result["phases"], Phases{});
    }
    struct stat info {};
    // A failing stat means the path does not exist: nothing was written for either pair.
    EXPECT_NE(::stat(std::string(privateDirectory).c_str(), &info), 0);
    EXPECT_EQ(activeItem(), "absent");
    EXPECT_NE(::stat(std::string(connectionPlist).c_str(), &info), 0);
}

TEST_F(FirstInstallRoadTest, AChangeKilledHalfwayIsRecoveredBeforeTheNextOne) {
    ASSERT_EQ(driver("install", first).value("outcome", ""), "done");
    const test::Codes second = test::codesFor("127.0.0.2", "127.0.0.2", "", "8443");

    const CommandResult killed = run(shellQuote(driverPath) + " --kill-after apply replace " + shellQuote(second.node) +
                                         " " + shellQuote(second.user),
                                     ownerUid);
    // The driver kills itself with SIGKILL after the apply, and the shell reports that as 128 + 9
    // = 137.
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.output;
    // The kill left the journal at "activating" with the second configuration already written, so
    // the change is half done.
    const auto journal = nlohmann::json::parse(privateFile("transaction.json").value_or("{}"));
    EXPECT_EQ(journal.value("phase", ""), "activating");
    EXPECT_EQ(privateFile("config.json"), configurationOf(second));

    // While that journal remains, a new change is refused until a recovery runs.
    const auto refused = driver("replace", second);
    EXPECT_EQ(refused.value("lifecycle", ""), "recoveryRequired") << refused.dump();

    const auto recovered = driver("recover");
    EXPECT_EQ(recovered.value("outcome", ""), "done") << recovered.dump();
    // Recovery only restores the first configuration and deletes the journal, which brings back
    // the committed state checked next.
    EXPECT_EQ(recovered["phases"], (Phases{"restoring", "deleted"}));
    expectCommitted(first);

    // Once recovered, the same replace runs through.
    EXPECT_EQ(driver("replace", second).value("outcome", ""), "done");
    expectCommitted(second);
}

}  // namespace
}  // namespace talvo::e2e
