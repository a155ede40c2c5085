#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>

#include "TalvoMac/app/AppModel.hpp"
#include "TalvoMac/ui/Flows.hpp"
#include "tests/TalvoMac/runtime/RuntimeFixture.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/Pictures.hpp"

namespace talvo::test {

// A real model over the runtime fixture's files and machine, after its
// first state read, and flows that only record what was started.
class UiTest : public RuntimeTest {
protected:
    UiTest() {
        model = std::make_unique<AppModel>(
            files, [r = runtime] { return r->credentials.read(CredentialStore::activeAccount); },
            AppModel::Collaborators{runtime, nullptr, nullptr, nullptr});
        EXPECT_TRUE(settle()) << "the first state read never ended";
        auto record = [this](const std::string& name) {
            return Flows::Work([this, name](std::stop_token) { started.push_back(name); });
        };
        flows.authorizeBrowsers = [=] { return record("authorizeBrowsers"); };
        flows.enableSoftwareConnection = [=] { return record("enableSoftwareConnection"); };
        flows.disableSoftwareConnection = [=] { return record("disableSoftwareConnection"); };
        flows.verifyBrowsers = [=] { return record("verifyBrowsers"); };
        flows.uninstall = [=] { return record("uninstall"); };
        flows.chooseApplication = [=](bool direct) { return record(direct ? "choose local" : "choose dedicated"); };
        flows.setApplicationChoice = [=](const QString& path, std::optional<bool>) {
            return record("choice " + path.toStdString());
        };
        flows.setMenuAtLogin = [=](bool on) { return record(on ? "menuAtLogin on" : "menuAtLogin off"); };
        flows.openCheckPage = [=](const std::string& id) { return record("checkPage " + id); };
        flows.openProfilesSettings = [this] { started.push_back("profiles"); };
        flows.openDownloadPage = [this] { started.push_back("download"); };
        flows.revealAppAndQuit = [this] { started.push_back("reveal"); };
        flows.openAddress = [this](const QString& a) { started.push_back("open " + a.toStdString()); };
        flows.showAccountWindow = [this] { started.push_back("account"); };
        flows.showUpdateWindow = [this] { started.push_back("update"); };
        flows.updateWindowVisible = [this] { return updateWindowVisible; };
        flows.reminderVersion = [this] { return reminder; };
        flows.checkForUpdates = [this](bool automatic) { started.push_back(automatic ? "check automatic" : "check"); };
    }

    // Runs the event loop until the model is idle; false when it never is.
    [[nodiscard]] bool settle() const {
        const bool idle = waitUntil([this] { return !model->readingSettings() && !model->busy(); });
        QApplication::processEvents();
        return idle;
    }

    // Sets the fields and the machine behind `setupStep` for `step`.
    void atStep(int step) const {
        model->setNeedsApproval(step == 1);
        model->setInstalled(step >= 2);
        system->daemonPlist = step >= 2;
        system->approvalStatuses = {ServiceStatus::enabled};
        model->setBrowserSettingsApplied(step >= 3);
        model->setSoftwareSettingsApplied(step >= 4);
        system->registrations[""] = step == 4 ? ServiceStatus::requiresApproval : ServiceStatus::enabled;
        model->setMessage(QStringLiteral("就绪") + QString::number(step));
    }

    std::unique_ptr<AppModel> model;
    Flows flows;
    std::vector<std::string> started;
    bool updateWindowVisible = false;
    std::optional<QString> reminder;
};

// The shown widgets of type T below `root` whose text is `text`.
template <typename T>
std::vector<T*> shown(QWidget* root, const QString& text) {
    std::vector<T*> found;
    for (T* widget : root->findChildren<T*>()) {
        if (widget->text() == text && widget->isVisibleTo(root->window())) {
            found.push_back(widget);
        }
    }
    return found;
}

inline QAbstractButton* button(QWidget* root, const QString& text) {
    const auto found = shown<QAbstractButton>(root, text);
    return found.size() == 1 ? found.front() : nullptr;
}

inline bool hasText(QWidget* root, const QString& text) {
    return !shown<QLabel>(root, text).empty();
}

// The option that runs the test executable as a second copy of an app: it
// asks the copies of the bundle identifier that follows to come forward.
inline constexpr const char* activateOthersOption = "--activate-others";

}  // namespace talvo::test
