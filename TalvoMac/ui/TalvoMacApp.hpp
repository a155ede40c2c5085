#pragma once

#include <memory>

#include <QApplication>
#include <QPointer>
#include <QSystemTrayIcon>

#include "TalvoMac/ui/AppDelegate.hpp"
#include "TalvoMac/ui/ContentView.hpp"
#include "TalvoMac/ui/Flows.hpp"
#include "TalvoMac/ui/MaintenanceMenu.hpp"
#include "TalvoMac/ui/WindowScene.hpp"

namespace talvo {

// The application: one model for the process, one setup window (opened at
// launch, brought forward rather than duplicated when opened again) and the
// maintenance menu, shown by the tray icon or, where no tray exists, by the
// window's menu bar. With a tray, closing the window never quits; without
// one, it asks to quit. Every way of quitting asks the delegate first.
class TalvoMacApp : public QApplication {
    Q_OBJECT
public:
    // Qt is given `argv[0]` alone; the other arguments are ignored.
    TalvoMacApp(int argc, char** argv);
    ~TalvoMacApp() override;

    // The model over the user's private data directory and the keychain,
    // with the desktop's workspace, this window's application chooser, and
    // the delegate's say over quitting.
    std::unique_ptr<AppModel> makeModel();

    // The model, made on first use.
    AppModel& model();
    // Shows the window (made once), raised and active.
    void openWindow();
    ContentView* window() const { return scene_ ? scene_->window() : nullptr; }
    MaintenanceMenu* menu() const { return menu_.data(); }
    AppDelegate& delegate() { return *delegate_; }
    // Quits unless the delegate refuses; true when quitting.
    bool requestQuit();

    // Launch: the timer, the menu, the window; then the event loop.
    int run();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The window's scene, made with the model on first use.
    WindowScene& scene();

    std::shared_ptr<Workspace> workspace_;
    std::unique_ptr<AccountAndUpdateServices> services_;
    std::unique_ptr<AppModel> model_;
    Flows flows_;
    std::unique_ptr<AppDelegate> delegate_;
    std::unique_ptr<WindowScene> scene_;
    QPointer<MaintenanceMenu> menu_;
    QPointer<QSystemTrayIcon> tray_;
    bool cleanedUp_ = false;
};

}  // namespace talvo
