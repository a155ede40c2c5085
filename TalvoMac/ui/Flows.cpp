#include "TalvoMac/ui/Flows.hpp"

#include <QDesktopServices>
#include <QUrl>

#include "TalvoMac/runtime/UserFacingError.hpp"
#include "TalvoMac/ui/AccountAndUpdateWindows.hpp"

namespace talvo {
namespace {

// INTEGRATION HOOK (see Flows.hpp): the interim answer of a flow not merged.
[[noreturn]] void notYet() {
    throw UserFacingError("此功能尚未接入本版本。");
}

Flows::Work unavailable() {
    return [](std::stop_token) { notYet(); };
}

}  // namespace

Flows modelFlows(AppModel& model) {
    Flows flows;
    flows.authorizeBrowsers = unavailable;
    flows.enableSoftwareConnection = unavailable;
    flows.disableSoftwareConnection = unavailable;
    flows.verifyBrowsers = unavailable;
    flows.uninstall = unavailable;
    flows.chooseApplication = [](bool) { return unavailable(); };
    flows.setApplicationChoice = [](const QString&, std::optional<bool>) { return unavailable(); };
    flows.setMenuAtLogin = [](bool) { return unavailable(); };
    flows.openCheckPage = [](const std::string&) { return unavailable(); };
    const auto tell = [&model] { model.setMessage(QStringLiteral("此功能尚未接入本版本。")); };
    flows.openProfilesSettings = tell;
    flows.openDownloadPage = tell;
    flows.revealAppAndQuit = tell;
    flows.openAddress = [](const QString& address) { QDesktopServices::openUrl(QUrl(address)); };
    flows.showAccountWindow = [] { AccountAndUpdateWindows::shared().showAccountWindow(); };
    flows.showUpdateWindow = tell;
    flows.updateWindowVisible = [] { return false; };
    flows.reminderVersion = [] { return std::optional<QString>(); };
    flows.checkForUpdates = [](bool) {};
    return flows;
}

}  // namespace talvo
