/*
 * Tests the model's operation runner using the AppModelTest fixture. Each test builds a model,
 * starts work with run or runToEnd, waits for settle, and then checks the phase line, message,
 * busy flag and pending approval request. Work runs on a worker thread and posts its progress and
 * its end back to the GUI thread's event loop. Several tests therefore hold the worker with
 * atomics or a Gate, so their checks happen in a known order relative to that queue. The cases
 * cover how each exception becomes user text, which states refuse a new run, that only the current
 * operation moves the phase, the reload after each run, approval resumption, cancellation, and
 * teardown while work is still running.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "TalvoMac/app/AppFunctions.hpp"
#include "TalvoMac/base/UserFacingError.hpp"
#include "core/AccessCodeError.hpp"
#include "core/Cancellation.hpp"
#include "core/LifecycleError.hpp"
#include "core/SystemRoutingError.hpp"
#include "tests/TalvoMac/app/AppModelFixture.hpp"
#include "tests/support/Gate.hpp"

namespace talvo::test {
namespace {

using RunnerTest = AppModelTest;

// The shared sentence for configurationFailed. Cases below expect it either alone or after a
// step's detail.
const std::string failedSentence(sentence(LifecycleError::configurationFailed));

// Every case throws inside a run named "建立连接". The phase becomes that name plus "未完成" or "已取消".
// For example, the access-code case expects "建立连接未完成：" followed by the invalidPayload sentence.
TEST_F(RunnerTest, EachErrorShowsItsPhaseAndMessage) {
    // readOnly is passed as run's second argument. The two TaskCancelled cases differ only in this
    // flag, and that alone selects their two different messages.
    struct FailureCase {
        const char* what;
        bool readOnly;
        std::function<void()> work;
        std::string phase;
        std::string message;
    };
    const std::string access(sentence(AccessCodeError::invalidPayload));
    const std::string routing(sentence(SystemRoutingError::policy));
    const FailureCase cases[] = {
        {"access code", false, [] { throw AccessCodeException(AccessCodeError::invalidPayload); }, "建立连接未完成",
         "建立连接未完成：" + access},
        {"user-facing", false, [] { throw UserFacingError("已有安装，请使用维护页。"); }, "建立连接未完成",
         "建立连接未完成：已有安装，请使用维护页。"},
        {"routing", false, [] { throw SystemRoutingException(SystemRoutingError::policy); }, "建立连接未完成",
         "建立连接未完成：" + routing},
        {"lifecycle without detail", false, [] { throw LifecycleFailure(LifecycleError::configurationFailed); },
         "建立连接未完成", failedSentence},
        {"lifecycle whose detail ends in its sentence", false,
         [this] {
             // runStep records "检查连接" as the detail. The expected message is then "检查连接：" plus
             // failedSentence, with no "建立连接未完成" prefix.
             runtime->runStep("检查连接", [] { throw LifecycleFailure(LifecycleError::configurationFailed); });
         },
         "建立连接未完成", "检查连接：" + failedSentence},
        {"lifecycle with other detail", false,
         [this] {
             // The step's UserFacingError is swallowed here, but its detail "检查配置：甲。" stays
             // recorded. It is joined to the later lifecycle sentence with " · ".
             try {
                 runtime->runStep("检查配置", [] { throw UserFacingError("甲。"); });
             } catch (...) {
             }
             throw LifecycleFailure(LifecycleError::configurationFailed);
         },
         "建立连接未完成", "检查配置：甲。 · " + failedSentence},
        {"lifecycle cancelled", false, [] { throw LifecycleFailure(LifecycleError::cancelled); }, "建立连接已取消",
         std::string(sentence(LifecycleError::cancelled))},
        {"cancelled check", true, [] { throw TaskCancelled(); }, "建立连接已取消",
         "本次检测已取消，没有切换配置或重启服务。"},
        {"cancelled change", false, [] { throw TaskCancelled(); }, "建立连接已取消",
         "操作已取消；如已开始切换，将按恢复记录还原。"},
        {"system error", false, [] { throw std::system_error(EACCES, std::generic_category(), "raw"); },
         "建立连接未完成", "建立连接未完成：操作未完成，请联系服务方。"},
    };
    // One model serves every case. A case can only pass if the previous failure cleared busy and
    // left the model able to start another run.
    const auto state = model();
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The work ignores its stop token and only throws. runToEnd lets the failure be handled
        // before the checks.
        runToEnd(*state, "建立连接", c.readOnly, [&](std::stop_token) { c.work(); });
        EXPECT_EQ(text(state->phase()), c.phase);
        EXPECT_EQ(text(state->message()), c.message);
        EXPECT_FALSE(state->busy());
    }
}

// Known error types map to their own text or sentence. A plain runtime_error and TaskCancelled
// both fall through to the same fixed generic message, so "secret detail" is never shown.
TEST_F(RunnerTest, TheSharedTextNeverShowsASystemsOwnText) {
    const auto of = [](auto error) { return userFacingMessage(std::make_exception_ptr(error)); };
    EXPECT_EQ(of(UserFacingError("甲。")), "甲。");
    EXPECT_EQ(of(AccessCodeException(AccessCodeError::invalidPayload)), sentence(AccessCodeError::invalidPayload));
    EXPECT_EQ(of(LifecycleFailure(LifecycleError::busy)), sentence(LifecycleError::busy));
    EXPECT_EQ(of(SystemRoutingException(SystemRoutingError::ownership)), sentence(SystemRoutingError::ownership));
    for (const std::string& other : {of(std::runtime_error("secret detail")), of(TaskCancelled())}) {
        EXPECT_EQ(other, "无法读取本机状态。请保留恢复记录并联系服务方。错误编号 QTX-M100。");
    }
}

// "甲" spins until release is set, keeping the model busy. "乙" is refused rather than queued: the
// phase stays "甲" and started stays 1.
TEST_F(RunnerTest, NoSecondOperationStartsWhileOneMayNot) {
    const auto state = model();
    std::atomic<bool> release = false;
    std::atomic<int> started = 0;
    state->run("甲", false, [&](std::stop_token) {
        ++started;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_TRUE(state->busy());
    state->run("乙", false, [&](std::stop_token) { ++started; });
    EXPECT_EQ(text(state->phase()), "甲");
    release = true;
    EXPECT_TRUE(settle(*state));
    EXPECT_EQ(started, 1);

    // Reading, after a failed read, after an uninstall.
    state->refresh();
    EXPECT_TRUE(state->readingSettings());
    state->run("丙", false, [&](std::stop_token) { ++started; });
    EXPECT_TRUE(settle(*state));
    state->setStateReadFailed(true);
    state->run("丁", false, [&](std::stop_token) { ++started; });
    // The read failure is cleared before uninstalled is set, so "戊" is refused for the uninstall
    // alone.
    state->setStateReadFailed(false);
    state->setUninstalled(true);
    state->run("戊", false, [&](std::stop_token) { ++started; });
    EXPECT_TRUE(settle(*state));
    EXPECT_EQ(started, 1);
}

TEST_F(RunnerTest, OnlyTheCurrentOperationMovesThePhaseLine) {
    install(record);
    const auto state = model();
    // A progress report from inside the current work replaces the phase "甲" with the reported
    // text.
    runToEnd(*state, "甲", false, [&](std::stop_token) { runtime->reportProgress("进度一"); });
    EXPECT_EQ(text(state->phase()), "进度一");

    // A report of the first operation arrives once the second runs: the
    // first has ended on the worker, its handler is still installed, and
    // its finishing starts the second (the approval resume) before the
    // report is handled.
    state->setPendingApprovalRequest(AppModel::ApprovalRequest::restore);
    system->approvalStatuses = {ServiceStatus::enabled};
    std::vector<std::string> phases;
    // Every phase change is recorded, so the test can show that "恢复连接" appeared and that "迟到"
    // never did.
    QObject::connect(state.get(), &AppModel::phaseChanged, [&] { phases.push_back(text(state->phase())); });
    // The worker drops the work, and the token it holds, only after the
    // work returned and the operation's end was posted: a fixed wait could
    // end before a worker slow to be scheduled posts it. The event loop must
    // not turn meanwhile, or the end would be handled before the report.
    auto token = std::make_shared<int>();
    const std::weak_ptr<int> held = token;
    state->run("乙", false, [token = std::move(token)](std::stop_token) {});
    // The 20 second deadline only bounds a hang; the loop exits as soon as held expires.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!held.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(held.expired()) << "the operation never ended on the worker";
    // Behind the operation's end on the GUI thread's queue.
    runtime->reportProgress("迟到");
    EXPECT_TRUE(settle(*state));
    EXPECT_NE(std::find(phases.begin(), phases.end(), "恢复连接"), phases.end());
    EXPECT_EQ(std::find(phases.begin(), phases.end(), "迟到"), phases.end());

    // After the last operation ended.
    std::thread late([&] { runtime->reportProgress("迟到"); });
    late.join();
    QCoreApplication::processEvents();
    EXPECT_NE(text(state->phase()), "迟到");
}

// The reload at a run's end makes install(record), performed inside the work, visible as installed
// afterwards.
TEST_F(RunnerTest, FinishingReloadsTheInstallation) {
    const auto state = model();
    EXPECT_FALSE(state->installed());
    runToEnd(*state, "甲", false, [&](std::stop_token) { install(record); });
    EXPECT_TRUE(state->installed());
    EXPECT_FALSE(state->stateReadFailed());

    // The reload refuses a configuration no record owns.
    runToEnd(*state, "乙", false, [&](std::stop_token) { put("config.json", std::string_view("{}")); });
    EXPECT_TRUE(state->stateReadFailed());
    EXPECT_EQ(text(state->phase()), "乙");
    EXPECT_EQ(text(state->message()), "配置已被其他程序修改；未停止服务或覆盖文件，请检查恢复记录。");
    EXPECT_FALSE(state->canStartOperation());
}

TEST_F(RunnerTest, AnUnfinishedUninstallIsNotReloadedAsInstalled) {
    install(record);
    const auto state = model();
    ASSERT_TRUE(state->installed());
    system->clearCalls();
    // The work named "卸载" leaves a receipt behind. After the reload the model is not installed,
    // has no expected exit IP, and needs an uninstall.
    runToEnd(*state, "卸载", false, [&](std::stop_token) { writeReceipt(true, configOf(record), true); });
    EXPECT_FALSE(state->installed());
    EXPECT_EQ(state->expectedExitIP(), std::nullopt);
    EXPECT_TRUE(state->needsUninstall());
    EXPECT_FALSE(state->stateReadFailed());
    // clearCalls just before the run limits this check to the run and its reload.
    EXPECT_TRUE(system->callsOf("assertCurrentUser").empty());
}

// In this table, an install resumes only with approval enabled, consent given, a non-empty user
// code and nothing installed. A restore resumes only with approval enabled and something
// installed; browsers only once their settings are applied. A started install or restore ends in
// its "未完成" phase, the browsers request ends in "浏览器设置已完成", and a dropped request leaves "连接设置".
TEST_F(RunnerTest, ThePendingApprovalResumesOnlyWhenItsConditionsHold) {
    struct ResumeCase {
        const char* what;
        AppModel::ApprovalRequest request;
        ServiceStatus approval;
        bool installed;
        bool consent;
        std::string userCode;
        bool browsersApplied;
        bool stillPending;
        std::string phase;
    };
    using Request = AppModel::ApprovalRequest;
    const ResumeCase cases[] = {
        {"install waits for approval", Request::install, ServiceStatus::requiresApproval, false, true, "u", false,
         true, "连接设置"},
        {"install without a user code is dropped", Request::install, ServiceStatus::enabled, false, true, "", false,
         false, "连接设置"},
        {"install without consent is dropped", Request::install, ServiceStatus::enabled, false, false, "u", false,
         false, "连接设置"},
        {"install when installed is dropped", Request::install, ServiceStatus::enabled, true, true, "u", false, false,
         "连接设置"},
        {"install starts", Request::install, ServiceStatus::enabled, false, true, "u", false, false, "建立连接未完成"},
        {"restore waits", Request::restore, ServiceStatus::requiresApproval, true, false, "", false, true, "连接设置"},
        {"restore not installed is dropped", Request::restore, ServiceStatus::enabled, false, false, "", false, false,
         "连接设置"},
        {"restore starts", Request::restore, ServiceStatus::enabled, true, false, "", false, false, "恢复连接未完成"},
        {"browsers wait", Request::browsers, ServiceStatus::enabled, false, false, "", false, true, "连接设置"},
        {"browsers done", Request::browsers, ServiceStatus::enabled, false, false, "", true, false, "浏览器设置已完成"},
    };
    writeReceipt(false, std::nullopt, false);
    const auto state = model();
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case resets the phase to "连接设置", so an unchanged phase shows nothing started. The
        // node code is "n" in every case.
        state->setPhase("连接设置");
        state->setPendingApprovalRequest(c.request);
        state->setInstalled(c.installed);
        state->setConnectionConsent(c.consent);
        state->setNodeCode("n");
        state->setUserCode(QString::fromStdString(c.userCode));
        state->setBrowserSettingsApplied(c.browsersApplied);
        system->approvalStatuses = {c.approval};
        state->resumePendingApproval();
        EXPECT_TRUE(settle(*state));
        EXPECT_EQ(state->pendingApprovalRequest().has_value(), c.stillPending);
        EXPECT_EQ(text(state->phase()), c.phase);
    }
}

TEST_F(RunnerTest, AnApprovalArrivingDuringAnOperationIsTakenUpWhenItEnds) {
    install(record);
    const auto state = model();
    state->setPendingApprovalRequest(AppModel::ApprovalRequest::restore);
    system->approvalStatuses = {ServiceStatus::requiresApproval};
    // With approval still required, becoming active sets needsApproval and keeps the restore
    // request pending.
    state->applicationDidBecomeActive();
    EXPECT_TRUE(state->needsApproval());
    EXPECT_TRUE(state->pendingApprovalRequest());

    std::atomic<bool> release = false;
    state->run("检查连接", true, [&](std::stop_token) {
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    system->approvalStatuses = {ServiceStatus::enabled};
    state->applicationDidBecomeActive();  // busy: nothing yet
    EXPECT_TRUE(state->pendingApprovalRequest());
    system->listeners[7890] = {"42|Mon Jan  1 00:00:00 2024 /x/sing-box"};
    release = true;
    // Either phase is accepted, since the resumed restore may already have moved past "恢复连接" when
    // the condition is checked.
    EXPECT_TRUE(waitUntil([&] { return text(state->phase()).starts_with("恢复连接") || text(state->phase()) == "已连接"; }));
    EXPECT_TRUE(settle(*state));
    EXPECT_FALSE(state->pendingApprovalRequest());
}

TEST_F(RunnerTest, CancelStopsTheTokenAndTheGateAndDropsTheRequest) {
    // The fake's apply spins until the test clears applying, so the transaction's replace is still
    // in progress when cancel is called.
    const auto underTransaction = std::make_shared<FakeConfigurationRuntime>();
    std::atomic<bool> applying = false;
    underTransaction->script(FakeConfigurationRuntime::Operation::apply,
                             [&](FakeConfigurationRuntime&, const std::optional<Bytes>&) {
                                 applying = true;
                                 while (applying) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                 }
                             });
    const auto state = model(underTransaction);
    state->setPendingApprovalRequest(AppModel::ApprovalRequest::browsers);
    std::atomic<bool> tokenStopped = false;
    state->run("检查新 IP 码", false, [&](std::stop_token stop) {
        // The callback fires when the stop token passed to the work is requested.
        std::stop_callback noted(stop, [&] { tokenStopped = true; });
        // The model's transaction is driven with the work's own token, so cancelling the run
        // reaches replace.
        ConfigurationTransaction* transaction = const_cast<ConfigurationTransaction*>(state->transaction());
        transaction->replace(record, stop);
    });
    ASSERT_TRUE(waitUntil([&] { return applying.load(); }));
    // The pending browsers request is dropped at once, before the blocked work has ended.
    state->cancelOperation();
    EXPECT_FALSE(state->pendingApprovalRequest());
    // Releasing apply lets the work end. The phase becomes the run's name plus "已取消".
    applying = false;
    EXPECT_TRUE(settle(*state));
    EXPECT_TRUE(tokenStopped);
    EXPECT_EQ(text(state->phase()), "检查新 IP 码已取消");
}

TEST_F(RunnerTest, TeardownJoinsTheRunningJobAndDropsItsLatePosts) {
    application();
    // The user quits during the state read, its keychain read held by a
    // prompt: the read ends during the teardown and its result reaches
    // nobody.
    {
        Gate prompt;
        std::atomic<bool> answered = false;
        // The credential-read function blocks on the Gate. Construction starts the read, and the
        // test waits until it has entered.
        auto state = std::make_unique<AppModel>(
            files,
            [&] {
                prompt.wait();
                answered = true;
                return std::optional<Bytes>();
            },
            AppModel::Collaborators{runtime, nullptr, running, {}});
        ASSERT_TRUE(waitUntil([&] { return prompt.entered(); }));
        // Opened while the model is being torn down (the teardown waits
        // for the read).
        std::thread answer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            prompt.open();
        });
        state.reset();
        answer.join();
        EXPECT_TRUE(answered);
        // Delivers whatever the read posted; with the model gone, it must reach nothing.
        QCoreApplication::processEvents();
    }
    // Torn down while an operation runs: its work is stopped, and what it
    // posts and asks of the model afterwards is dropped.
    {
        auto state = model();
        std::atomic<bool> working = false;
        std::atomic<bool> stopped = false;
        // The wait never succeeds on its predicate, so only a stop request ends it before 15
        // seconds. After that the work reports progress and calls setMenuAtLogin through the raw
        // pointer s, both after teardown has begun.
        state->run("设置菜单登录启动", false, [&, s = state.get()](std::stop_token stop) {
            working = true;
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            wake.wait_for(lock, stop, std::chrono::seconds(15), [] { return false; });
            stopped = stop.stop_requested();
            runtime->reportProgress("迟到");
            s->setMenuAtLogin(false, stop);
        });
        ASSERT_TRUE(waitUntil([&] { return working.load(); }));
        state.reset();
        // stopped is read from the token after the wait, so true shows the wait ended by the stop
        // request, not by the timeout.
        EXPECT_TRUE(stopped);
        QCoreApplication::processEvents();
    }
}

}  // namespace
}  // namespace talvo::test
