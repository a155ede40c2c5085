#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QString>

#include "TalvoMac/app/AccountAndUpdateServices.hpp"
#include "TalvoMac/app/AppModel.hpp"
#include "platform/Workspace.hpp"

namespace talvo {

// What the window and the menu start beyond the model's own operations: the
// browser, software, menu-login, uninstall and download flows, the account
// and update windows, and opening an address in the default browser. Each
// work is handed to `AppModel::run` under the control's title; the rest are
// plain calls on the GUI thread. Tests give fakes that record what was
// started.
struct Flows {
    using Work = AppModel::Work;

    std::function<Work()> authorizeBrowsers;
    std::function<Work()> enableSoftwareConnection;
    std::function<Work()> disableSoftwareConnection;
    std::function<Work()> verifyBrowsers;
    std::function<Work()> uninstall;
    std::function<Work(bool direct)> chooseApplication;
    // `direct`: true local network, false dedicated exit, none automatic.
    std::function<Work(const QString& path, std::optional<bool> direct)> setApplicationChoice;
    std::function<Work(bool on)> setMenuAtLogin;
    std::function<Work(const std::string& bundleIdentifier)> openCheckPage;

    std::function<void()> openProfilesSettings;
    std::function<void()> openDownloadPage;
    std::function<void()> revealAppAndQuit;
    std::function<void(const QString& address)> openAddress;

    std::function<void()> showAccountWindow;
    std::function<void()> showUpdateWindow;
    std::function<bool()> updateWindowVisible;
    std::function<std::optional<QString>()> reminderVersion;
    std::function<void(bool automatic)> checkForUpdates;
};

// The model's flows, the account and update windows of `services`, and
// `workspace` for addresses; `quit` ends the app the way the menu does.
Flows modelFlows(AppModel& model, std::shared_ptr<Workspace> workspace, AccountAndUpdateServices& services,
                 std::function<void()> quit);

}  // namespace talvo
