// The desktop app's own window driven as a person would drive it: the road
// driver's "window-..." commands. The real application object opens the
// real window over the real model (offscreen unless a platform is named);
// a timer on its event loop plays the person.
//
//   window-install NODE USER   types the codes into the two fields and
//                              clicks "同意并连接", tries to close the window
//                              while the install runs, waits for the install
//                              to finish, then closes the window
//   window-road NODE USER      the install as above, then the rest of the
//                              setup through the window's own controls: the
//                              browser authorisation, the software
//                              connection and the connection check
//   window-uninstall           the uninstall through the footer's button and
//                              the confirmation
// The last two picture each state they reach in $TALVO_SCREENSHOTS when it
// is set.
//   window-start               only the launch: the window shown and the
//                              state read finished
//
// It prints one JSON object: "installed", "phase", "message", "exitLine"
// (the exit line's text, empty when hidden), "step" (the number of the step
// card shown, -1 for none), "busySeen" (an operation ran), "timedOut" (and,
// when it is true, "waitedFor": what the person still waited for);
// window-install adds "closeWhileBusy" (whether the window stayed, and the
// message, after a close during the install) and "quitOnClose" (closing the
// idle window ended the app); window-road and window-uninstall add "states",
// the phase, message and step of each state pictured, and window-uninstall
// "uninstalled"; window-start adds
// "shownAt" (the steady clock's nanoseconds when the window first painted),
// "residentKiB" (VmRSS once the app is idle) and "dirtyKiB" (its private
// dirty part) and "residentByMapping" (the largest mappings' resident KiB).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <QAbstractButton>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "TalvoMac/ui/MaintenanceSection.hpp"
#include "TalvoMac/ui/TalvoMacApp.hpp"
#include "tests/e2e/driver/PlayerDeadline.hpp"

namespace talvo {
namespace {

using Clock = std::chrono::steady_clock;

long long nanosecondsNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One "Name:   N kB" line of a /proc file, in KiB; the sum when the name
// recurs.
long kibOf(const char* file, std::string_view name) {
    std::ifstream lines(file);
    long sum = -1;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
            sum = std::max(sum, 0L) + std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
        }
    }
    return sum;
}

// One key press and release per character, as a keyboard types them.
void type(QLineEdit* field, const QString& text) {
    field->setFocus();
    for (const QChar character : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(character));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(character));
        QCoreApplication::sendEvent(field, &press);
        QCoreApplication::sendEvent(field, &release);
    }
}

// Resident KiB by what is mapped (a file, "[heap]", "[anonymous]"), the
// largest first: where the memory goes.
nlohmann::json residentByMapping() {
    std::map<std::string, long> sizes;
    std::ifstream maps("/proc/self/smaps");
    std::string name;
    for (std::string line; std::getline(maps, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
            std::istringstream fields(line);
            std::string range, permissions, offset, device, inode;
            fields >> range >> permissions >> offset >> device >> inode;
            name.clear();
            std::getline(fields >> std::ws, name);
            if (name.empty()) {
                name = "[anonymous]";
            }
        } else if (line.starts_with("Rss:")) {
            sizes[name] += std::strtol(line.c_str() + 4, nullptr, 10);
        }
    }
    std::vector<std::pair<std::string, long>> ordered(sizes.begin(), sizes.end());
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    nlohmann::json largest = nlohmann::json::array();
    for (std::size_t index = 0; index < ordered.size() && index < 16; ++index) {
        largest.push_back({ordered[index].first, ordered[index].second});
    }
    return largest;
}

// Records when any widget of `window` first paints.
class FirstPaint : public QObject {
public:
    explicit FirstPaint(TalvoMacApp& app) : app_(app) {}
    long long at = 0;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (at == 0 && event->type() == QEvent::Paint && app_.window() != nullptr) {
            if (auto* widget = qobject_cast<QWidget*>(object); widget && widget->window() == app_.window()) {
                at = nanosecondsNow();
            }
        }
        return false;
    }

private:
    TalvoMacApp& app_;
};

int windowUsage() {
    std::cerr << "usage: road-driver window-install NODE USER | window-road NODE USER | window-uninstall |"
                 " window-start\n";
    return 2;
}

// The one shown button of the window with this text.
QAbstractButton* shownButton(QWidget* window, const QString& text) {
    QAbstractButton* found = nullptr;
    for (auto* button : window->findChildren<QAbstractButton*>()) {
        if (button->text() == text && button->isVisible()) {
            found = button;
        }
    }
    return found;
}

// Saves the window's picture as <name>.png in $TALVO_SCREENSHOTS, once the
// layout the last change asked for is done.
void savePicture(QWidget* window, const QString& name) {
    const QString directory = qEnvironmentVariable("TALVO_SCREENSHOTS");
    if (directory.isEmpty() || window == nullptr) {
        return;
    }
    for (int turn = 0; turn < 20; ++turn) {
        QCoreApplication::processEvents();
    }
    window->grab().save(directory + "/" + name + ".png");
}

}  // namespace

int runWindowDriver(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const std::string command = arguments[0];
    const bool road = command == "window-road";
    const bool uninstallOnly = command == "window-uninstall";
    const bool install = road || command == "window-install";
    if ((install && arguments.size() != 3) ||
        (!install && ((command != "window-start" && !uninstallOnly) || arguments.size() != 1))) {
        return windowUsage();
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // The codes are no options of Qt's.
    static int applicationArgc = 1;
    static char* applicationArgv[] = {argv[0], nullptr};
    TalvoMacApp app(applicationArgc, applicationArgv);
    FirstPaint firstPaint(app);
    app.installEventFilter(&firstPaint);

    nlohmann::json result{{"timedOut", false}, {"busySeen", false}};
    enum class Stage { reading, typed, settling, stepping, closing } stage = Stage::reading;
    Clock::time_point closedAt{};

    // The rest of the road: each step presses the window's controls, and
    // once the app has been idle a while its state is pictured. A step
    // whose control is missing ends the road.
    struct RoadStep {
        const char* picture;
        std::function<bool(ContentView&)> act;
    };
    const auto press = [](const char* text) {
        return [text](ContentView& window) {
            QAbstractButton* button = shownButton(window.widget(), QString::fromUtf8(text));
            if (button == nullptr || !button->isEnabled()) {
                return false;
            }
            button->click();
            return true;
        };
    };
    std::vector<RoadStep> roadSteps = {
        // The sandbox's person at the screen installs the profile as
        // System Settings shows it; the window takes it up at once.
        {"e2e-browser-prepared", press("打开浏览器授权")},
        {"e2e-software-connection-on", press("同意并启用软件连接")},
        {"e2e-checked", press("检查连接")},
    };
    const std::vector<RoadStep> uninstallSteps = {
        // The uninstall quits the app when it is done: its picture is taken
        // once the event loop has ended.
        {nullptr,
         [](ContentView& window) {
             QAbstractButton* uninstall = window.widget()->findChild<QAbstractButton*>(QStringLiteral("footerUninstall"));
             if (uninstall == nullptr || !uninstall->isEnabled()) {
                 return false;
             }
             uninstall->click();
             QCoreApplication::processEvents();
             window.uninstallDialog()->confirmButton()->click();
             return true;
         }},
    };
    if (uninstallOnly) {
        roadSteps = uninstallSteps;
    }
    const bool stepping = road || uninstallOnly;
    std::size_t roadStep = 0;
    nlohmann::json states = nlohmann::json::array();
    const auto recordState = [&](const char* picture) {
        AppModel& model = app.model();
        int step = -1;
        for (int candidate = 0; candidate <= 5; ++candidate) {
            const auto* card = app.window()->findChild<QWidget*>(QStringLiteral("step%1").arg(candidate));
            if (card && card->isVisible()) {
                step = candidate;
            }
        }
        states.push_back({{"picture", picture}, {"phase", model.phase().toStdString()},
                          {"message", model.message().toStdString()}, {"step", step}});
        savePicture(app.window(), QString::fromUtf8(picture));
    };
    const auto deadline = Clock::now() + std::chrono::seconds(150);
    Clock::time_point idleSince{};
    bool busySeen = false;

    const auto collect = [&] {
        AppModel& model = app.model();
        ContentView* window = app.window();
        result["installed"] = model.installed();
        result["phase"] = model.phase().toStdString();
        result["message"] = model.message().toStdString();
        result["busySeen"] = busySeen;
        const auto* exitLine = window ? window->findChild<QLabel*>(QStringLiteral("exitLine")) : nullptr;
        result["exitLine"] = exitLine && exitLine->isVisible() ? exitLine->text().toStdString() : "";
        int step = -1;
        for (int candidate = 0; window && candidate <= 5; ++candidate) {
            const auto* card = window->findChild<QWidget*>(QStringLiteral("step%1").arg(candidate));
            if (card && card->isVisible()) {
                step = candidate;
            }
        }
        result["step"] = step;
        if (!install) {
            result["shownAt"] = firstPaint.at;
            result["residentKiB"] = kibOf("/proc/self/status", "VmRSS");
            // What the process wrote itself (heap, stacks, relocated data),
            // unlike the clean pages of libraries and fonts that can be
            // dropped and read again.
            result["dirtyKiB"] = kibOf("/proc/self/smaps_rollup", "Private_Dirty");
            result["residentByMapping"] = residentByMapping();
        }
    };
    const auto report = [&] {
        collect();
        std::cout << result.dump() << std::endl;
    };

    const auto waitingFor = [&]() -> std::string {
        switch (stage) {
            case Stage::reading:
                return "the window shown and the app idle after its first state read";
            case Stage::typed:
                return "the install started by \"同意并连接\" to end";
            case Stage::settling:
            case Stage::stepping:
                if (stage == Stage::stepping && roadStep > 0) {
                    const char* picture = roadSteps[roadStep - 1].picture;
                    return picture ? std::string("the app idle for half a second after the step pictured as ") + picture
                                   : "the app idle for half a second after the uninstall was confirmed";
                }
                return install ? "the app idle for half a second after the install"
                               : "the app idle for half a second after its first state read";
            case Stage::closing:
                return "the app to quit once its idle window closed";
        }
        return {};
    };

    QTimer player;
    QObject::connect(&player, &QTimer::timeout, &app, [&] {
        AppModel& model = app.model();
        busySeen = busySeen || model.busy();
        const bool settled = appIdle(app);
        endWhenPast(deadline, waitingFor(), result, report);
        switch (stage) {
            case Stage::reading:
                if (!settled) {
                    return;
                }
                if (!install) {
                    stage = uninstallOnly ? Stage::stepping : Stage::settling;
                    idleSince = Clock::now();
                    return;
                }
                {
                    auto* node = app.window()->findChild<QLineEdit*>(QStringLiteral("talvo.nodeCode"));
                    auto* user = app.window()->findChild<QLineEdit*>(QStringLiteral("talvo.userCode"));
                    QAbstractButton* agree = nullptr;
                    for (auto* button : app.window()->findChildren<QAbstractButton*>()) {
                        if (button->text() == QStringLiteral("同意并连接")) {
                            agree = button;
                        }
                    }
                    if (!node || !user || !agree) {
                        report();
                        app.exit(4);
                        return;
                    }
                    type(node, QString::fromStdString(arguments[1]));
                    type(user, QString::fromStdString(arguments[2]));
                    if (!agree->isEnabled() || !agree->isVisible()) {
                        report();
                        app.exit(5);
                        return;
                    }
                    agree->click();
                    // Closing the window while the install runs is refused
                    // with the reason; the window stays.
                    if (model.busy()) {
                        app.window()->close();
                        result["closeWhileBusy"] = {{"windowShown", app.window()->isVisible()},
                                                    {"message", model.message().toStdString()}};
                    }
                    stage = Stage::typed;
                }
                return;
            case Stage::typed:
                if (settled && (busySeen || model.installed())) {
                    stage = Stage::settling;
                    idleSince = Clock::now();
                }
                return;
            case Stage::settling:
            case Stage::stepping:
                // Lets the projections and the state read's last signals land
                // before the window is read.
                if (!settled) {
                    idleSince = Clock::now();
                    return;
                }
                if (Clock::now() - idleSince <= std::chrono::milliseconds(500)) {
                    return;
                }
                if (stepping) {
                    // An uninstall that leaves the app running is pictured
                    // here, and ends the road.
                    if (stage == Stage::settling || roadStep > 0) {
                        const char* picture =
                            stage == Stage::settling ? "e2e-connected" : roadSteps[roadStep - 1].picture;
                        recordState(picture ? picture : "e2e-uninstall-finished");
                    }
                    if (roadStep == roadSteps.size() && road) {
                        player.stop();
                        result["states"] = states;
                        report();
                        if (!app.requestQuit()) {
                            app.exit(6);
                        }
                        return;
                    }
                    if (roadStep == roadSteps.size() || !roadSteps[roadStep].act(*app.window())) {
                        player.stop();
                        result["states"] = states;
                        report();
                        app.exit(7);
                        return;
                    }
                    ++roadStep;
                    stage = Stage::stepping;
                    idleSince = Clock::now();
                    return;
                }
                if (!install) {
                    player.stop();
                    report();
                    if (!app.requestQuit()) {
                        app.exit(6);
                    }
                    return;
                }
                // Without a tray, closing the idle window quits the app.
                collect();
                stage = Stage::closing;
                closedAt = Clock::now();
                app.window()->close();
                return;
            case Stage::closing:
                if (Clock::now() - closedAt > std::chrono::seconds(10)) {
                    player.stop();
                    result["quitOnClose"] = false;
                    std::cout << result.dump() << std::endl;
                    app.exit(6);
                }
                return;
        }
    });
    player.start(20);
    const int status = app.run();
    if (stage == Stage::closing && status == 0) {
        result["quitOnClose"] = true;
        std::cout << result.dump() << std::endl;
    }
    if (uninstallOnly && status == 0) {
        // The uninstall ended the app: the window shows its last state.
        recordState("e2e-uninstall-finished");
        result["states"] = states;
        result["uninstalled"] = app.model().uninstalled();
        report();
    }
    return status;
}

}  // namespace talvo
