#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <QObject>
#include <QPointer>

#include "TalvoMac/ui/ContentView.hpp"
#include "TalvoMac/ui/Flows.hpp"
#include "platform/RunningApplications.hpp"

class QMenu;
class QSocketNotifier;

namespace talvo {

// The setup window's scene: one window over the model, made on first
// opening and brought forward, never duplicated, on every later one. While
// the window is shown, the application becoming active lets the model take
// up a waiting approval; and a second copy of the app, started while this
// one runs, asks through the activation channel to have the window brought
// forward.
class WindowScene : public QObject {
    Q_OBJECT
public:
    // The window's identifier (its object name).
    static constexpr const char* windowIdentifier = "maintenance";

    // `shown` runs each time the window is shown.
    WindowScene(AppModel& model, const Flows& flows, std::function<void()> shown, QObject* parent = nullptr);
    ~WindowScene() override;

    // Shows the window (made once), raised and active.
    void open();
    ContentView* window() const { return window_.data(); }
    // The window carries `menu` in its menu bar from its making on (at once
    // when it exists).
    void carryMenu(QMenu* menu);

    // Opens the window on each request of another copy of `bundleIdentifier`
    // run by this user, listening in `directory` (the user's runtime
    // directory outside tests). False when the channel is taken (a copy that
    // already runs listens there) or cannot be made: this copy then listens
    // nowhere.
    bool listenForActivation(
        std::string_view bundleIdentifier,
        const std::filesystem::path& directory = LocalRunningApplications::runtimeDirectory(::getuid()));

private:
    void acceptActivation();

    AppModel& model_;
    const Flows& flows_;
    const std::function<void()> shown_;
    QPointer<ContentView> window_;
    QPointer<QMenu> menu_;
    std::optional<LocalRunningApplications::Listener> activation_;
    std::unique_ptr<QSocketNotifier> activationNotifier_;
};

}  // namespace talvo
