// The update window offscreen over the shared model, whose built-in trust
// points at a host that never answers.

#include "TalvoMac/ui/DesktopUpdateWindow.hpp"

#include <QApplication>
#include <QDir>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>

namespace talvo {
namespace {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

void screenshot(QWidget* window, const char* name) {
    QDir().mkpath(QStringLiteral(TALVO_SCREENSHOTS));
    window->grab().save(QStringLiteral(TALVO_SCREENSHOTS "/") + QString::fromUtf8(name) + QStringLiteral(".png"));
}

TEST(DesktopUpdateWindow, OneWindowEveryOpeningChecks) {
    int panels = 0;
    const auto cancelledPanel = [&panels](const QString& title, const QString&, const QString& name) {
        ++panels;
        EXPECT_EQ(title, QStringLiteral("保存 Talvo IP 安装包"));
        EXPECT_EQ(name, QStringLiteral("Talvo-IP-Mac-update.dmg"));
        return std::optional<std::filesystem::path>();
    };
    DesktopUpdateModel& model = DesktopUpdateModel::shared();
    EXPECT_EQ(updateWindow(), nullptr);
    showUpdateWindow(cancelledPanel);
    QWidget* window = updateWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Talvo IP · 更新"));
    EXPECT_TRUE(updateWindowVisible());
    auto* view = static_cast<DesktopUpdateView*>(window);
    EXPECT_TRUE(model.busy());
    EXPECT_FALSE(view->checkButton()->isEnabled());
    EXPECT_TRUE(view->cancelButton()->isVisibleTo(view));
    screenshot(window, "update-window-checking");
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
    EXPECT_TRUE(view->checkButton()->isEnabled());
    EXPECT_FALSE(view->cancelButton()->isVisibleTo(view));
    EXPECT_FALSE(view->downloadButton()->isVisibleTo(view) && view->openButton()->isVisibleTo(view));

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
    view->saveInstaller();
    EXPECT_EQ(panels, 1);
    EXPECT_FALSE(model.busy());
    EXPECT_EQ(model.detail(), detail);
}

TEST(DesktopUpdateWindow, ProposedInstallerNames) {
    DesktopUpdateOffer offer;
    offer.state = DesktopUpdateOffer::State::available;
    offer.version = "2.0.1";
    EXPECT_EQ(proposedInstallerName(offer), QStringLiteral("Talvo-IP-Mac-2.0.1.dmg"));
    EXPECT_EQ(proposedInstallerName(std::nullopt), QStringLiteral("Talvo-IP-Mac-update.dmg"));
}

}  // namespace
}  // namespace talvo

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
