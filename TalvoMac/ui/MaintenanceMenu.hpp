#pragma once

#include <functional>

#include <QMenu>

#include "TalvoMac/ui/Flows.hpp"

namespace talvo {

// The app's pull-down menu, "Talvo IP": the connection's state and the most
// used actions, rebuilt from the model whenever a published field or the
// update reminder changes. Actions that start a run open the window first.
// The tray shows it; where no tray exists the setup window's menu bar
// carries it.
class MaintenanceMenu : public QMenu {
    Q_OBJECT
public:
    // What shows the menu: the tray, where closing the window leaves the
    // menu, or the setup window's menu bar, where closing the window quits.
    enum class Home { tray, window };

    // `openWindow` brings the setup window forward (creating it once);
    // `quit` asks the application to quit.
    MaintenanceMenu(AppModel& model, const Flows& flows, std::function<void()> openWindow, std::function<void()> quit,
                    Home home = Home::tray, QWidget* parent = nullptr);

    // Rebuilds every entry; also the slot for the update reminder.
    void rebuild();
    // Rebuilds once the event loop is back, however many changes came.
    void scheduleRebuild();

private:
    bool rebuildPending_ = false;
    AppModel& model_;
    const Flows& flows_;
    const std::function<void()> openWindow_;
    const std::function<void()> quit_;
    const Home home_;
};

}  // namespace talvo
