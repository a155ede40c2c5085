/*
 * Drives AppModel::uninstall through the OptionalFlowsTest fixture and checks what each stage
 * leaves behind. The stages run in order: software proxy, routing, login item, background
 * uninstall, then app removal, followed by the local records and the instance lock. A full run
 * removes the data directory and quits once with no operation current. A failure in any of the
 * first four stages keeps the receipt and the lock, and never quits. A failed app removal leaves
 * the flow to be continued across refreshes and relaunches. A record that cannot be removed keeps
 * the lock held and the window open.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "TalvoMac/base/UserFacingError.hpp"
#include "core/LifecycleError.hpp"
#include "tests/TalvoMac/app/OptionalFlowsFixture.hpp"

namespace talvo::test {
namespace {

// Operation title handed to runFlow; a failed run's phase is this title with the not-completed
// suffix appended.
const std::string title = "卸载 Talvo IP";

class UninstallFlowTest : public OptionalFlowsTest {
protected:
    // Captures a pointer to the model so the flow's lambda calls uninstall on the caller's object
    // with the flow's stop token.
    void uninstall(AppModel& state) {
        runFlow(state, title, false, [s = &state](std::stop_token stop) { s->uninstall(stop); });
        // The quit is queued behind the operation's end.
        QCoreApplication::processEvents();
    }

    // Tells whether the lock is held by trying to take a second InstanceLock on the same files. A
    // UserFacingError from the constructor means someone else holds it; a successful construction
    // means it was free.
    bool lockHeld() const {
        try {
            InstanceLock second(files);
            return false;
        } catch (const UserFacingError&) {
            return true;
        }
    }
};

TEST_F(UninstallFlowTest, EveryStageRunsThenTheRecordsGoAndTheAppQuits) {
    install(record);
    system->softwareProxy = true;
    system->registrations[""] = ServiceStatus::enabled;
    const auto state = flowModel();
    // Clearing the calls after the model is built keeps any calls made while loading out of the
    // unregister and perform lists checked below.
    system->clearCalls();
    uninstall(*state);

    EXPECT_EQ(text(state->phase()), "卸载完成");
    EXPECT_EQ(text(state->message()), "网络设置已恢复，连接后台、接入信息、安装记录和应用已移除。");
    EXPECT_FALSE(system->softwareProxy);
    EXPECT_EQ(routingRemovals, 1);
    EXPECT_EQ(system->callsOf("unregister"), std::vector<std::string>{"unregister mainApp "});
    // Background uninstall runs before app removal, and each runs exactly once.
    EXPECT_EQ(system->callsOf("perform"), (std::vector<std::string>{"perform uninstall", "perform remove-app"}));
    EXPECT_TRUE(state->uninstalled());
    EXPECT_FALSE(state->needsUninstall());
    EXPECT_FALSE(state->installed());
    EXPECT_FALSE(state->menuAtLogin());
    EXPECT_FALSE(std::filesystem::exists(files.root()));
    EXPECT_FALSE(activeItem());
    // Quit once, with no operation current: the app's quit check accepts it.
    EXPECT_EQ(quitsWhileBusy, std::vector<bool>{false});
}

// Each case fails one stage, numbered in the order the flow runs them, and every stage before it
// must have taken effect. For stage 3, the proxy is off and routing was removed once, but the
// login item stays enabled. In every case the remove-app step never runs, and the receipt, the
// lock and the open app all remain.
TEST_F(UninstallFlowTest, AFailingStageEndsTheFlowAndKeepsWhatEarlierStagesDid) {
    struct StageCase {
        int stage;
        std::function<void()> arrange;
    };
    // Stage 3 fails with a plain std::runtime_error rather than a UserFacingError, and the phase
    // must still read as not completed.
    const StageCase cases[] = {
        {1, [this] { system->fail("disableSoftwareProxy", std::make_exception_ptr(UserFacingError("无法打开网络设置。"))); }},
        {2, [this] { routingFailure = std::make_exception_ptr(UserFacingError("路由未移除。")); }},
        {3, [this] { system->fail("unregister", std::make_exception_ptr(std::runtime_error("login item"))); }},
        {4, [this] { system->fail("perform uninstall", std::make_exception_ptr(UserFacingError("后台未移除。"))); }},
    };
    for (const StageCase& c : cases) {
        SCOPED_TRACE(c.stage);
        // Every case starts from an empty data directory, a fresh FakeMacSystem and reset routing
        // counters, so one case's leftovers cannot satisfy the next case's checks.
        for (const auto& entry : std::filesystem::directory_iterator(files.root())) {
            std::filesystem::remove_all(entry.path());
        }
        *system = FakeMacSystem();
        routingFailure = nullptr;
        routingRemovals = 0;
        install(record);
        system->softwareProxy = true;
        system->registrations[""] = ServiceStatus::enabled;
        c.arrange();
        const auto state = flowModel();
        uninstall(*state);

        EXPECT_EQ(text(state->phase()), title + "未完成");
        EXPECT_FALSE(state->uninstalled());
        EXPECT_EQ(system->softwareProxy, c.stage == 1);
        // Routing is counted once even when it is the failing stage, because the removal was
        // attempted.
        EXPECT_EQ(routingRemovals, c.stage >= 2 ? 1 : 0);
        EXPECT_EQ(system->registrations[""], c.stage >= 4 ? ServiceStatus::notRegistered : ServiceStatus::enabled);
        EXPECT_TRUE(system->callsOf("perform remove-app").empty());
        EXPECT_TRUE(files.read("receipt.json"));
        EXPECT_TRUE(lockHeld());
        EXPECT_TRUE(quitsWhileBusy.empty());
    }
}

// The cases show that unregister is called for enabled and requiresApproval, and skipped for
// notRegistered and notFound. The remove-app failure makes each run end at the last stage.
TEST_F(UninstallFlowTest, TheLoginItemIsUnregisteredOnlyWhileRegistered) {
    const std::pair<ServiceStatus, bool> cases[] = {{ServiceStatus::notRegistered, false},
                                                    {ServiceStatus::enabled, true},
                                                    {ServiceStatus::requiresApproval, true},
                                                    {ServiceStatus::notFound, false}};
    for (const auto& [status, unregisters] : cases) {
        SCOPED_TRACE(static_cast<int>(status));
        *system = FakeMacSystem();
        system->fail("perform remove-app", std::make_exception_ptr(std::runtime_error("stop here")));
        system->registrations[""] = status;
        const auto state = flowModel();
        uninstall(*state);
        EXPECT_EQ(system->callsOf("unregister").size(), unregisters ? 1u : 0u);
    }
}

TEST_F(UninstallFlowTest, AnUnreadableLoginItemStatusAfterTheComponentsWentDoesNotStopTheFlow) {
    install(record);
    system->registrations[""] = ServiceStatus::enabled;
    // registrationStatus starts failing only after the background uninstall has run. The
    // expectations show that such a failure at that point is tolerated: remove-app still runs
    // once, the login flag reads off, and the flow completes.
    system->afterPerform = [this](MacSystem::BackgroundAction action) {
        if (action == MacSystem::BackgroundAction::uninstall) {
            system->fail("registrationStatus", std::make_exception_ptr(std::runtime_error("status")));
        }
    };
    const auto state = flowModel();
    uninstall(*state);
    EXPECT_EQ(text(state->phase()), "卸载完成");
    EXPECT_EQ(system->callsOf("perform remove-app").size(), 1u);
    EXPECT_FALSE(state->menuAtLogin());
    EXPECT_TRUE(state->uninstalled());
}

TEST_F(UninstallFlowTest, AFailedAppRemovalLeavesTheFlowToBeContinued) {
    install(record);
    // The second run below completes, so this failure does not repeat.
    system->fail("perform remove-app", std::make_exception_ptr(LifecycleFailure(LifecycleError::cancelled)), 1);
    auto state = flowModel();
    uninstall(*state);
    EXPECT_EQ(text(state->phase()), "连接组件已卸载");
    EXPECT_EQ(text(state->message()),
              "网络设置已恢复，连接后台和接入信息已移除。应用清理尚未完成；请点击“继续卸载 Talvo IP”重试。");
    EXPECT_TRUE(state->needsUninstall());
    EXPECT_FALSE(state->uninstalled());
    EXPECT_FALSE(state->stateReadFailed());
    EXPECT_TRUE(quitsWhileBusy.empty());
    // The receipt keeps uninstalling set, and both the refresh and the new model below are checked
    // against that.
    EXPECT_TRUE(runtime->readReceipt()->uninstalling.value_or(false));

    // The app is still there: a state read offers to continue, and so does
    // the next launch.
    const std::string continueMessage = "上次卸载尚未完成。请点击继续卸载 Talvo IP。";
    state->refresh();
    // settle must report true before the refreshed state is read.
    EXPECT_TRUE(settle(*state));
    EXPECT_TRUE(state->needsUninstall());
    EXPECT_EQ(text(state->message()), continueMessage);
    // Resetting first means only one model exists when the next one is built, as at a relaunch.
    state.reset();
    state = flowModel();
    EXPECT_TRUE(state->needsUninstall());
    EXPECT_EQ(text(state->message()), continueMessage);

    // The second run continues from the runtime's repeatable uninstall.
    uninstall(*state);
    EXPECT_EQ(text(state->phase()), "卸载完成");
    EXPECT_FALSE(std::filesystem::exists(files.root()));
    EXPECT_EQ(quitsWhileBusy, std::vector<bool>{false});
}

// Each pass makes one record fail the private-file checks right after the app is removed, so the
// final cleanup cannot delete it. The flow then reports uninstalled with records kept, does not
// quit, keeps ui.lock and its lock held, and allows no further operation, including when the stuck
// file is receipt.json.
TEST_F(UninstallFlowTest, ALocalRecordThatStaysKeepsTheAppOpenAndTheLockHeld) {
    for (const std::string_view stuck : {"receipt.json", "ui.lock"}) {
        SCOPED_TRACE(stuck);
        for (const auto& entry : std::filesystem::directory_iterator(files.root())) {
            std::filesystem::remove_all(entry.path());
        }
        *system = FakeMacSystem();
        quitsWhileBusy.clear();
        install(record);
        // A record that no longer passes the private-file checks is left.
        system->afterPerform = [this, stuck](MacSystem::BackgroundAction action) {
            // Only the last stage triggers the change, so every earlier stage has completed
            // normally.
            if (action == MacSystem::BackgroundAction::removeApp) {
                ::chmod((files.root() / stuck).c_str(), 0640);
            }
        };
        const auto state = flowModel();
        uninstall(*state);
        EXPECT_EQ(text(state->phase()), "应用已卸载，部分记录保留");
        EXPECT_EQ(text(state->message()), "网络设置已恢复，连接后台、接入信息和应用已移除。部分本地记录尚未清理，"
                                          "请联系服务方处理；可以关闭此窗口。");
        EXPECT_TRUE(state->uninstalled());
        EXPECT_FALSE(state->needsUninstall());
        EXPECT_TRUE(std::filesystem::exists(files.root() / "ui.lock"));
        EXPECT_TRUE(lockHeld());
        EXPECT_TRUE(quitsWhileBusy.empty());
        // Finished: nothing more starts.
        EXPECT_FALSE(state->canStartOperation());
    }
}

// A file the flow never wrote is added after the app removal. The receipt and the lock still go,
// while the foreign file is left alone. The run nevertheless counts as complete, frees the lock
// and quits once.
TEST_F(UninstallFlowTest, AForeignFileInTheDirectoryStillCompletes) {
    install(record);
    system->afterPerform = [this](MacSystem::BackgroundAction action) {
        if (action == MacSystem::BackgroundAction::removeApp) {
            put("notes.txt", std::string_view("mine"));
        }
    };
    const auto state = flowModel();
    uninstall(*state);
    EXPECT_EQ(text(state->phase()), "卸载完成");
    EXPECT_FALSE(std::filesystem::exists(files.root() / "ui.lock"));
    EXPECT_FALSE(std::filesystem::exists(files.root() / "receipt.json"));
    EXPECT_TRUE(std::filesystem::exists(files.root() / "notes.txt"));
    EXPECT_FALSE(lockHeld());
    EXPECT_EQ(quitsWhileBusy, std::vector<bool>{false});
}

TEST_F(UninstallFlowTest, RevealShowsTheInstalledBundleThenQuits) {
    FakeWorkspace viewer;
    std::vector<std::string> order;
    // The callback stands where the quit happens; copying viewer.opened inside it proves the
    // reveal of the installed bundle came before that point.
    revealAppAndQuit(viewer, [&] { order = viewer.opened; });
    EXPECT_EQ(order, std::vector<std::string>{"reveal /Applications/Talvo IP.app"});
}

}  // namespace
}  // namespace talvo::test
