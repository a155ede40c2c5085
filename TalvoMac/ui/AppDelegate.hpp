#pragma once

#include <memory>

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "TalvoMac/app/AppModel.hpp"
#include "TalvoMac/ui/Flows.hpp"
#include "platform/AppPreferences.hpp"

namespace talvo {

// The application's rules for the automatic update check and for quitting.
// It holds the model weakly: until the window or the menu was first shown it
// has none, so no check runs and quitting is never refused.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    AppDelegate(const Flows& flows, std::shared_ptr<AppPreferences> preferences, QObject* parent = nullptr);

    void setModel(AppModel* model) { model_ = model; }
    AppModel* model() const { return model_.data(); }
    QTimer* updateTimer() const { return updateTimer_.data(); }
    // Where no tray exists the setup window carries the menu in its menu bar
    // and cannot be closed without quitting; as the menu's home, shown, it
    // does not hold back the automatic check.
    void setMenuWindow(QWidget* window) { menuWindow_ = window; }

    // At launch: the repeating one-minute timer of the automatic check.
    void startUpdateTimer();
    // The timer's work: an automatic check, unless the app is busy, a
    // recovery or uninstall is pending, or a titled window other than the
    // menu's window, or the update window, is on screen.
    void runAutomaticUpdateCheck();
    // Whether the app may quit now; when not, the model says why.
    bool confirmQuit();
    // At termination: stops the timer, and after a finished uninstall
    // removes the app's preferences.
    void cleanUpAtTermination();

private:
    const Flows& flows_;
    const std::shared_ptr<AppPreferences> preferences_;
    QPointer<AppModel> model_;
    QPointer<QTimer> updateTimer_;
    QPointer<QWidget> menuWindow_;
};

// Whether a visible top-level window with a title bar, other than `except`,
// is on screen.
bool titledWindowVisible(const QWidget* except = nullptr);

}  // namespace talvo
