// The update model behind the menu and the delegate, through the app's own
// seam: a model of the test's pointed at the loopback server's signed feed.

#include <gtest/gtest.h>

#include <QAction>
#include <QTimer>

#include "TalvoMac/ui/AppDelegate.hpp"
#include "TalvoMac/ui/DesktopServices.hpp"
#include "TalvoMac/ui/DesktopUpdateWindow.hpp"
#include "TalvoMac/ui/MaintenanceMenu.hpp"
#include "TalvoMac/ui/WindowScene.hpp"
#include "tests/TalvoMac/ui/UiFixture.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/FakeAppPreferences.hpp"
#include "tests/support/FakeWorkspace.hpp"
#include "tests/support/SignedUpdateFeed.hpp"

namespace talvo::test {
namespace {

using namespace std::chrono_literals;

class UpdateWiringTest : public UiTest {
protected:
    SignedUpdateFeed feed;
    const std::shared_ptr<DesktopUpdateModel> updates = DesktopUpdateModel::make(
        feed.trust, "1.2.0", "15.1.0", feed.server.configuration(), SignedUpdateFeed::tenOClock,
        [this] { return std::chrono::system_clock::time_point(feed.clock.load()); });
    DesktopAccountAndUpdateServices services{*updates};
    const Flows wired = modelFlows(*model, std::make_shared<FakeWorkspace>(), services, [] {});

    ~UpdateWiringTest() override {
        EXPECT_TRUE(waitUntil([this] { return !updates->busy(); }));
    }

    std::size_t feedRequests() const {
        std::size_t count = 0;
        for (const auto& request : feed.server.requests()) {
            count += request.target == SignedUpdateFeed::feedPath;
        }
        return count;
    }
};

TEST_F(UpdateWiringTest, MenuEntryFollowsTheLastCheck) {
    MaintenanceMenu menu(
        *model, wired, [] {}, [] {});
    // As the app connects them.
    QObject::connect(&services, &AccountAndUpdateServices::reminderVersionChanged, &menu,
                     &MaintenanceMenu::scheduleRebuild);
    const auto updateEntries = [&menu] {
        QStringList texts;
        for (QAction* action : menu.actions()) {
            if (action->text() == QStringLiteral("检查更新…") ||
                action->text().startsWith(QStringLiteral("发现新版"))) {
                texts.append(action->text());
            }
        }
        return texts;
    };
    struct Step {
        const char* name;
        std::function<void()> arrange;
        QString entry;
    };
    const Step steps[] = {
        {"1.2.3 available", [this] { feed.version = "1.2.3"; }, QStringLiteral("发现新版 1.2.3…")},
        {"failed check", [this] { feed.feedReply = [] { return SignedUpdateFeed::plain("", 500); }; },
         QStringLiteral("检查更新…")},
    };
    EXPECT_EQ(updateEntries(), QStringList{QStringLiteral("检查更新…")});
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.arrange();
        wired.checkForUpdates(false);
        ASSERT_TRUE(waitUntil([this] { return !updates->busy(); }));
        EXPECT_TRUE(waitUntil([&] { return updateEntries() == QStringList{step.entry}; }))
            << updateEntries().join(',').toStdString();
    }
}

TEST_F(UpdateWiringTest, NoAutomaticCheckWhileTheUpdateWindowIsShown) {
    const auto preferences = std::make_shared<FakeAppPreferences>();
    AppDelegate delegate(wired, preferences);
    delegate.setModel(model.get());
    for (QWidget* top : QApplication::topLevelWidgets()) {
        top->hide();
    }
    EXPECT_FALSE(services.updateWindowVisible());

    // The window's own check runs on the shared model, not on this one.
    showUpdateWindow({}, std::make_shared<FakeWorkspace>());
    ASSERT_TRUE(waitUntil([] { return !DesktopUpdateModel::shared().busy(); }));
    EXPECT_TRUE(services.updateWindowVisible());
    delegate.runAutomaticUpdateCheck();
    ASSERT_TRUE(waitUntil([this] { return !updates->busy(); }));
    EXPECT_EQ(feedRequests(), 0U);

    updateWindow()->close();
    EXPECT_FALSE(services.updateWindowVisible());
    delegate.runAutomaticUpdateCheck();
    ASSERT_TRUE(waitUntil([this] { return feedRequests() == 1 && !updates->busy(); }));
    EXPECT_EQ(updates->reminderVersion(), "1.3.0");
}

// Where no tray exists the setup window carries the menu and stays on screen
// for the app's life. The delegate's own timer, ticking as fast as the test
// lets it, then lets the daily check through while that window is the only
// one shown; another titled window still holds it back, and once checked the
// update model waits a day whatever the ticks ask.
TEST_F(UpdateWiringTest, TheMenusWindowLetsTheDailyCheckThrough) {
    AppDelegate delegate(wired, std::make_shared<FakeAppPreferences>());
    for (QWidget* top : QApplication::topLevelWidgets()) {
        top->hide();
    }
    MaintenanceMenu menu(
        *model, wired, [] {}, [] {});
    WindowScene scene(*model, wired, [&] { delegate.setModel(model.get()); });
    scene.carryMenu(&menu);
    scene.open();
    delegate.setMenuWindow(scene.window());
    // The account window, say.
    QWidget account;
    account.setWindowTitle(QStringLiteral("Talvo IP · 我的账户"));
    account.show();

    delegate.startUpdateTimer();
    int ticks = 0;
    QObject::connect(delegate.updateTimer(), &QTimer::timeout, [&ticks] { ++ticks; });
    delegate.updateTimer()->setInterval(5);
    // Every tick's work has run once the tick after it has come.
    const auto ticksPass = [&](int count) {
        const int until = ticks + count;
        return waitUntil([&] { return ticks >= until; });
    };

    ASSERT_TRUE(ticksPass(3));
    EXPECT_EQ(feedRequests(), 0U);

    account.hide();
    ASSERT_TRUE(waitUntil([this] { return feedRequests() == 1 && !updates->busy(); }));
    EXPECT_TRUE(scene.window()->isVisible());
    EXPECT_EQ(updates->reminderVersion(), "1.3.0");

    ASSERT_TRUE(ticksPass(3));
    EXPECT_EQ(feedRequests(), 1U);
    delegate.cleanUpAtTermination();
}

}  // namespace
}  // namespace talvo::test
