// The update model behind the menu and the delegate, through the app's own
// seam: a model of the test's pointed at the loopback server's signed feed.

#include <gtest/gtest.h>

#include <QAction>

#include "TalvoMac/ui/AppDelegate.hpp"
#include "TalvoMac/ui/DesktopServices.hpp"
#include "TalvoMac/ui/DesktopUpdateWindow.hpp"
#include "TalvoMac/ui/MaintenanceMenu.hpp"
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

}  // namespace
}  // namespace talvo::test
