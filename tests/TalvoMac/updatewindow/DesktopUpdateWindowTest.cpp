// The update window offscreen: over the shared model, whose built-in trust
// points at a host that never answers, and over a model of its own against
// the loopback server's signed feed.

#include "TalvoMac/ui/DesktopUpdateWindow.hpp"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/EventLoop.hpp"
#include "core/DesktopAccount.hpp"
#include "tests/support/FakeWorkspace.hpp"
#include "tests/support/SignedUpdateFeed.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/Pictures.hpp"

namespace talvo {
namespace {

using namespace std::chrono_literals;

using test::waitUntil;

// Saves the picture once the layout the last change asked for is done, and
// checks that every wrapped text in it shows whole.
void screenshot(QWidget* window, const char* name) {
    // Saved under the given name for a visual look at the window.
    test::savePicture(window, QString::fromUtf8(name));
    // cutTexts lists wrapped texts that do not show whole; any entry fails the test.
    EXPECT_EQ(test::cutTexts(window), std::vector<std::string>{}) << name;
}

// Every showUpdateWindow call starts a check on the shared model, and the same window is reused
// with its position kept. With no offer, saving asks the panel with a fallback name, and a
// cancelled panel changes nothing.
TEST(DesktopUpdateWindow, OneWindowEveryOpeningChecks) {
    int panels = 0;
    // The panel stands for the save dialog: it counts calls, checks the title and proposed name,
    // and returns no path, as a user cancelling would.
    const auto cancelledPanel = [&panels](const QString& title, const QString&, const QString& name) {
        ++panels;
        EXPECT_EQ(title, QStringLiteral("保存 Talvo IP 安装包"));
        EXPECT_EQ(name, QStringLiteral("Talvo-IP-Mac-update.dmg"));
        return std::optional<std::filesystem::path>();
    };
    DesktopUpdateModel& model = DesktopUpdateModel::shared();
    EXPECT_EQ(updateWindow(), nullptr);
    // The first call creates the window and starts a check, so the model is busy right away.
    showUpdateWindow(cancelledPanel);
    QWidget* window = updateWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Talvo IP · 更新"));
    EXPECT_TRUE(updateWindowVisible());
    // Titled and closable only, of the view's own size.
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(window->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    // Equal minimum and maximum sizes keep the window at its own fixed size.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    auto* view = static_cast<DesktopUpdateView*>(window);
    EXPECT_TRUE(model.busy());
    EXPECT_FALSE(view->checkButton()->isEnabled());
    EXPECT_TRUE(view->cancelButton()->isVisibleTo(view));
    screenshot(window, "update-window-checking");
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
    EXPECT_TRUE(view->checkButton()->isEnabled());
    EXPECT_FALSE(view->cancelButton()->isVisibleTo(view));
    // Download and open are never visible together.
    EXPECT_FALSE(view->downloadButton()->isVisibleTo(view) && view->openButton()->isVisibleTo(view));

    // The window is moved, closed and shown again: it must be the same widget at the same place,
    // and it starts a fresh check.
    window->move(window->pos() + QPoint(30, 20));
    const QPoint place = window->pos();
    window->close();
    EXPECT_FALSE(updateWindowVisible());
    showUpdateWindow();
    EXPECT_EQ(updateWindow(), window);
    EXPECT_EQ(window->pos(), place);
    EXPECT_TRUE(model.busy());
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));

    const QString detail = model.detail();
    // With no offer, saving still asks the panel with the fallback name. The panel cancels, so no
    // download starts and the detail stays as it was.
    view->saveInstaller();
    EXPECT_EQ(panels, 1);
    EXPECT_FALSE(model.busy());
    EXPECT_EQ(model.detail(), detail);
}

// A model of its own against the loopback server, and a view whose panel records each proposed
// name and always picks destination. destination and model are declared before view, which uses
// both.
class UpdateViewButtons : public ::testing::Test, protected test::SignedUpdateFeed {
protected:
    test::TempDir temporary;
    const std::filesystem::path destination = std::filesystem::canonical(temporary.path()) / "Talvo-IP-Mac-1.3.0.dmg";
    const std::shared_ptr<DesktopUpdateModel> model =
        DesktopUpdateModel::make(trust, "1.2.3", "15.1.0", server.configuration(), tenOClock,
                                 [this] { return std::chrono::system_clock::time_point(clock.load()); });
    std::vector<QString> proposedNames;
    const std::shared_ptr<test::FakeWorkspace> workspace = std::make_shared<test::FakeWorkspace>();
    DesktopUpdateView view{*model, workspace,
                           [this](const QString&, const QString&, const QString& name) {
                               proposedNames.push_back(name);
                               return std::optional(destination);
                           }};

    // Waits for the model to go idle before the view, model and server are destroyed.
    ~UpdateViewButtons() override {
        EXPECT_TRUE(waitUntil([this] { return !model->busy(); }));
    }
};

TEST_F(UpdateViewButtons, TheDownloadPageIsALinkAsTheAccountWindowsWebsite) {
    auto* link = view.findChild<QLabel*>(QStringLiteral("website"));
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->textFormat(), Qt::RichText);
    EXPECT_TRUE(link->text().contains(QStringLiteral("<a href=")));
    EXPECT_TRUE(link->textInteractionFlags().testFlag(Qt::LinksAccessibleByMouse));
    EXPECT_TRUE(link->text().contains(QStringLiteral("打开官网下载页")));
    // The string the link passes is ignored; the workspace is asked to open the website URL, not
    // "link".
    emit link->linkActivated(QStringLiteral("link"));
    EXPECT_EQ(workspace->opened, std::vector<std::string>{"url " + DesktopAccount::website().text()});
}

// The steps run in order, each starting from the state the one before left.
TEST_F(UpdateViewButtons, FollowTheModelsState) {
    const auto check = [this] { model->check(false, clock.load()); };
    struct Step {
        const char* name;
        std::function<void()> act;
        // Whether the step's operation is left running.
        bool busy;
        bool checkEnabled;
        bool cancel;
        bool download;
        bool open;
    };
    // Each step gives whether its work is left running and which buttons are then enabled or
    // shown.
    const Step steps[] = {
        {"initial", [] {}, false, true, false, false, false},
        {"checking",
         [&] {
             // The feed sends 10 bytes of a declared 2000 and then stalls, so the check hangs
             // until it is cancelled.
             feedReply = [this] {
                 Server::Reply reply = plain(signedFeed().substr(0, 10));
                 reply.declaredLength = 2000;
                 reply.stallAfterBody = true;
                 return reply;
             };
             check();
         },
         true, false, true, false, false},
        {"check-cancelled", [this] { model->cancel(); }, false, true, false, false, false},
        {"offer",
         [&] {
             feedReply = [this] { return plain(signedFeed()); };
             check();
         },
         false, true, false, true, false},
        {"downloading",
         [this] {
             // The installer stalls, so the download stays running until the cancel step.
             installerReply = [this] { return stalledInstaller(); };
             view.downloadButton()->click();
         },
         true, false, true, false, false},
        {"download-cancelled", [this] { view.cancelButton()->click(); }, false, true, false, false, false},
        {"offer-again", [this] { view.checkButton()->click(); }, false, true, false, true, false},
        {"downloaded",
         [this] {
             // The installer is now served whole, so this download completes and opening becomes
             // available.
             installerReply = [this] { return plain(installer); };
             view.downloadButton()->click();
         },
         false, true, false, false, true},
        {"newer-offer",
         [&] {
             // A newer version drops the downloaded file, so open goes away and download comes
             // back.
             version = "1.4.0";
             check();
         },
         false, true, false, true, false},
        {"check-failed",
         [&] {
             // The failing feed leaves no offer, so neither download nor open is shown.
             feedReply = [] { return plain("", 500); };
             check();
         },
         false, true, false, false, false},
    };
    view.show();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::size_t before = server.requests().size();
        step.act();
        // A step left running is checked once its request reaches the server; the others wait for
        // the model to go idle.
        if (step.busy) {
            // Running until the request reached the server.
            ASSERT_TRUE(waitUntil([&] { return server.requests().size() > before; }));
            ASSERT_TRUE(model->busy());
        } else {
            ASSERT_TRUE(waitUntil([this] { return !model->busy(); }));
        }
        // Counts as shown only when it is both visible and enabled.
        const auto shown = [this](QPushButton* button) { return button->isVisibleTo(&view) && button->isEnabled(); };
        EXPECT_EQ(view.checkButton()->isEnabled(), step.checkEnabled);
        EXPECT_EQ(view.cancelButton()->isVisibleTo(&view), step.cancel);
        EXPECT_EQ(shown(view.downloadButton()), step.download);
        EXPECT_EQ(shown(view.openButton()), step.open);
        EXPECT_FALSE(view.downloadButton()->isVisibleTo(&view) && view.openButton()->isVisibleTo(&view));
        screenshot(&view, (std::string("update-view-") + step.name).c_str());
    }
    // Download was clicked twice, each time with the 1.3.0 offer, so the panel saw that name
    // twice.
    EXPECT_EQ(proposedNames, std::vector<QString>(2, QStringLiteral("Talvo-IP-Mac-1.3.0.dmg")));
    // The newer offer dropped the earlier download.
    EXPECT_FALSE(model->downloadedURL());
}

// The name embeds the offered version; without an offer the fallback "update" name is used.
TEST(DesktopUpdateWindow, ProposedInstallerNames) {
    DesktopUpdateOffer offer;
    offer.state = DesktopUpdateOffer::State::available;
    offer.version = "2.0.1";
    EXPECT_EQ(proposedInstallerName(offer), QStringLiteral("Talvo-IP-Mac-2.0.1.dmg"));
    EXPECT_EQ(proposedInstallerName(std::nullopt), QStringLiteral("Talvo-IP-Mac-update.dmg"));
}

}  // namespace
}  // namespace talvo

// The widgets need a QApplication before any test runs.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
