// The road driver's "window-menu" command: the app on a display without a
// tray (the test hands in a bare X server), where the setup window's menu
// bar carries the app's menu. Once the first state read has ended, a mouse
// click on the bar's "Talvo IP" opens the menu as its own window on the
// display, and a click on "刷新本机状态" runs that entry; then the app quits.
//
// It prints one JSON object: "platform" (Qt's platform), "trayAvailable",
// "menuBar" (the titles the window's menu bar shows), "opened" (the menu's
// window was shown on the display), "entries" (the open menu's entries:
// "text" and "enabled"), "phaseBefore", "phaseAfterClick" and
// "readingAfterClick" (the model right after the click), "closedAfterClick"
// (the menu went away), "phaseAfter" (once the read has ended again),
// "timedOut" and, when it is true, "waitedFor". With $TALVO_SCREENSHOTS set it
// saves the whole display with the menu open ("e2e-window-menu-open") and the
// window after the read ("e2e-window-menu-refreshed").
#include <chrono>
#include <functional>
#include <iostream>

#include <QAction>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "TalvoMac/ui/TalvoMacApp.hpp"
#include "tests/e2e/driver/PlayerDeadline.hpp"

namespace talvo {
namespace {

using Clock = std::chrono::steady_clock;

void savePicture(const QPixmap& picture, const char* name) {
    const QString directory = qEnvironmentVariable("TALVO_SCREENSHOTS");
    if (!directory.isEmpty()) {
        picture.save(directory + "/" + QString::fromUtf8(name) + ".png");
    }
}

// A few turns of the event loop, for the pictures only.
void letPaint() {
    for (int turn = 0; turn < 20; ++turn) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

QAction* entry(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions()) {
        if (action->text() == text) {
            return action;
        }
    }
    return nullptr;
}

}  // namespace

int runWindowMenuDriver(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: road-driver window-menu\n";
        return 2;
    }
    static int applicationArgc = 1;
    static char* applicationArgv[] = {argv[0], nullptr};
    TalvoMacApp app(applicationArgc, applicationArgv);

    nlohmann::json result{{"timedOut", false},
                          {"platform", QGuiApplication::platformName().toStdString()},
                          {"trayAvailable", QSystemTrayIcon::isSystemTrayAvailable()}};
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(150);
    // Turns the event loop until `done` holds; past the deadline the result
    // says what the person waited for.
    const auto awaited = [&](const char* what, const std::function<bool()>& done) {
        while (!done()) {
            if (Clock::now() > deadline) {
                result["timedOut"] = true;
                result["waitedFor"] = what;
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    };
    const auto settled = [&app] { return appIdle(app) && app.window()->isVisible(); };
    const auto person = [&] {
        AppModel& model = app.model();
        if (!awaited("the window shown and the app idle after its first state read", settled)) {
            return 3;
        }
        QMenuBar* bar = app.window()->menuBar();
        nlohmann::json titles = nlohmann::json::array();
        for (QAction* title : bar ? bar->actions() : QList<QAction*>{}) {
            titles.push_back(title->text().toStdString());
        }
        result["menuBar"] = titles;
        if (bar == nullptr || bar->actions().size() != 1) {
            return 4;
        }
        QAction* title = bar->actions().front();
        QMenu* menu = title->menu();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(title).center());
        result["opened"] = menu != nullptr && awaited("the menu shown", [menu] { return menu->isVisible(); });
        if (!result["opened"].get<bool>()) {
            return 5;
        }
        nlohmann::json entries = nlohmann::json::array();
        for (QAction* action : menu->actions()) {
            if (!action->isSeparator()) {
                entries.push_back({{"text", action->text().toStdString()}, {"enabled", action->isEnabled()}});
            }
        }
        result["entries"] = entries;
        // The display as a person sees it: the window with its menu open,
        // once the X server has had the menu's drawing.
        letPaint();
        savePicture(QGuiApplication::primaryScreen()->grabWindow(0), "e2e-window-menu-open");

        QAction* refresh = entry(menu, QStringLiteral("刷新本机状态"));
        if (refresh == nullptr) {
            return 6;
        }
        result["phaseBefore"] = model.phase().toStdString();
        const QPoint at = menu->actionGeometry(refresh).center();
        QTest::mouseMove(menu, at);
        QTest::mouseClick(menu, Qt::LeftButton, {}, at);
        result["phaseAfterClick"] = model.phase().toStdString();
        result["readingAfterClick"] = model.readingSettings();
        result["closedAfterClick"] = awaited("the menu gone after the click", [menu] { return !menu->isVisible(); });
        if (!awaited("the app idle after the state read the entry started", settled)) {
            return 3;
        }
        result["phaseAfter"] = model.phase().toStdString();
        letPaint();
        savePicture(app.window()->grab(), "e2e-window-menu-refreshed");
        return 0;
    };
    // The person starts once the app's event loop runs.
    QTimer::singleShot(0, &app, [&] {
        status = person();
        std::cout << result.dump() << std::endl;
        if (status != 0 || !app.requestQuit()) {
            app.exit(status != 0 ? status : 7);
        }
    });
    const int ended = app.run();
    return status != 0 ? status : ended;
}

}  // namespace talvo
