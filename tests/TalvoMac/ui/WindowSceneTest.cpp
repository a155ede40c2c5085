#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QProcess>
#include <QUuid>

#include "TalvoMac/ui/WindowScene.hpp"
#include "core/UniqueFd.hpp"
#include "platform/RunningApplications.hpp"
#include "tests/TalvoMac/ui/UiFixture.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo::test {
namespace {

class WindowSceneTest : public UiTest {
protected:
    static int maintenanceWindows() {
        int count = 0;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            count += top->objectName() == WindowScene::windowIdentifier ? 1 : 0;
        }
        return count;
    }

    // Runs this executable as a second copy of the app that asks the copies
    // of `bundle` to come forward; true when it ran to its end.
    bool secondCopyAsks(const std::string& bundle) const {
        QProcess copy;
        copy.start(QCoreApplication::applicationFilePath(),
                   {QString::fromLatin1(activateOthersOption), QString::fromStdString(bundle),
                    QString::fromStdString(runtime.path().string())});
        return copy.waitForFinished(20000) && copy.exitStatus() == QProcess::NormalExit && copy.exitCode() == 0;
    }

    // The user's runtime directory, and a name no other run meets.
    TempDir runtime;
    const std::string bundle = "com.talvo.ip.test." + QUuid::createUuid().toString(QUuid::Id128).toStdString();
    int shown = 0;
    WindowScene scene{*model, flows, [this] { ++shown; }};
};

TEST_F(WindowSceneTest, AnotherCopysRequestBringsTheOneWindowForward) {
    ASSERT_TRUE(scene.listenForActivation(bundle, runtime.path()));
    // A second copy finds the channel taken and listens nowhere.
    WindowScene second(*model, flows, {});
    EXPECT_FALSE(second.listenForActivation(bundle, runtime.path()));

    scene.open();
    ContentView* window = scene.window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Talvo IP · 连接设置");

    // The request of this very process is no other copy's: it is answered by
    // closing the connection, and the window stays closed.
    window->close();
    ASSERT_FALSE(window->isVisible());
    const auto channel = LocalRunningApplications::channelAddress(runtime.path(), bundle, ::getuid());
    ASSERT_TRUE(channel);
    const UniqueFd own(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(own.get(), reinterpret_cast<const sockaddr*>(&channel->address), channel->length), 0);
    const auto request = LocalRunningApplications::activateRequest;
    ASSERT_EQ(::send(own.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(waitUntil([&] {
        pollfd entry{own.get(), POLLIN, 0};
        char byte = 0;
        return ::poll(&entry, 1, 0) == 1 && ::recv(own.get(), &byte, 1, MSG_DONTWAIT) == 0;
    }));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(shown, 1);

    // Each request of another copy shows the window made first, raised,
    // however often the window was closed.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        window->close();
        ASSERT_FALSE(window->isVisible());
        ASSERT_TRUE(secondCopyAsks(bundle));
        EXPECT_TRUE(waitUntil([&] { return window->isVisible(); }));
        EXPECT_EQ(scene.window(), window);
        EXPECT_EQ(maintenanceWindows(), 1);
        EXPECT_EQ(shown, 1 + round);
    }
    // Nothing else is listening for a bundle no copy runs.
    EXPECT_TRUE(secondCopyAsks(bundle + ".other"));
}

TEST_F(WindowSceneTest, BecomingActiveReadsTheApprovalAgainOnlyWhileTheWindowIsShown) {
    // The user was sent to the system settings to allow the background
    // connection and has allowed it there; the app becoming active again is
    // when the window learns of it.
    atStep(1);
    system->approvalStatuses = {ServiceStatus::enabled};
    // Qt's own application state follows the platform; the offscreen one has
    // no state of its own to drive, so the change is announced directly.
    const auto becomeActive = [] {
        Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
        Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    };

    for (const bool made : {false, true}) {
        SCOPED_TRACE(made ? "window closed" : "no window yet");
        if (made) {
            scene.open();
            QApplication::processEvents();
            scene.window()->close();
        }
        model->setNeedsApproval(true);
        becomeActive();
        EXPECT_TRUE(model->needsApproval());
    }

    scene.open();
    QApplication::processEvents();
    model->setNeedsApproval(true);
    becomeActive();
    EXPECT_FALSE(model->needsApproval());
}

}  // namespace
}  // namespace talvo::test
