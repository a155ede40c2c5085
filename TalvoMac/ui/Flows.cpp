/*
 * Fills a Flows table from a live AppModel, a Workspace and the account and update services.
 * Operations that run in the background become factories, and each call to one returns a new Work
 * that takes a stop_token; the instant operations are plain calls. The lambdas capture raw
 * pointers to the model and the services, so both must outlive the returned Flows, while the
 * workspace is held by shared_ptr copy.
 */
#include "TalvoMac/ui/Flows.hpp"

#include <chrono>

namespace talvo {

Flows modelFlows(AppModel& model, std::shared_ptr<Workspace> workspace, AccountAndUpdateServices& services,
                 std::function<void()> quit) {
    AppModel* m = &model;
    // `work` turns a member that takes only a stop_token into such a factory; each call yields a
    // Work bound to the same model and member.
    const auto work = [m](void (AppModel::*flow)(std::stop_token)) {
        return [m, flow] { return Flows::Work([m, flow](std::stop_token stop) { (m->*flow)(stop); }); };
    };
    Flows flows;
    flows.authorizeBrowsers = work(&AppModel::authorizeBrowsers);
    flows.enableSoftwareConnection = work(&AppModel::enableSoftwareConnection);
    flows.disableSoftwareConnection = work(&AppModel::disableSoftwareConnection);
    flows.verifyBrowsers = work(&AppModel::verifyBrowsers);
    flows.uninstall = work(&AppModel::uninstall);
    flows.chooseApplication = [m](bool direct) {
        return Flows::Work([m, direct](std::stop_token stop) { m->chooseApplication(direct, stop); });
    };
    flows.setApplicationChoice = [m](const QString& path, std::optional<bool> direct) {
        // The path is converted to std::string when the Work is made, not when it runs, and the
        // stop token is not passed on.
        return Flows::Work([m, path = path.toStdString(), direct](std::stop_token) {
            m->saveApplicationChoices(path, direct);
        });
    };
    flows.setMenuAtLogin = [m](bool on) {
        return Flows::Work([m, on](std::stop_token stop) { m->setMenuAtLogin(on, stop); });
    };
    flows.openCheckPage = [m](const std::string& bundleIdentifier) {
        return Flows::Work([m, bundleIdentifier](std::stop_token stop) { m->openCheckPage(bundleIdentifier, stop); });
    };
    flows.openProfilesSettings = [m] { m->openProfilesSettings(); };
    flows.openDownloadPage = [m] { m->openDownloadPage(); };
    flows.revealAppAndQuit = [workspace, quit] { revealAppAndQuit(*workspace, quit); };
    flows.openAddress = [workspace](const QString& address) { workspace->openURL(address.toStdString()); };
    AccountAndUpdateServices* s = &services;
    flows.showAccountWindow = [s] { s->showAccountWindow(); };
    flows.showUpdateWindow = [s] { s->showUpdateWindow(); };
    flows.updateWindowVisible = [s] { return s->updateWindowVisible(); };
    flows.reminderVersion = [s] { return s->reminderVersion(); };
    // The time is read when the check is requested, not when the table is built.
    flows.checkForUpdates = [s](bool automatic) { s->check(automatic, std::chrono::system_clock::now()); };
    return flows;
}

}  // namespace talvo
