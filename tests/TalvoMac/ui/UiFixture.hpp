#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTimer>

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

    // Sets the fields and the machine behind `setupStep` for `step`, and the
    // status lines the flow that leads there leaves: the first state read,
    // the install waiting for the background's approval, the finished
    // install, the browser profile taking effect, the software connection
    // switched on while the login item awaits approval, and a later launch
    // reading the finished setup.
    void atStep(int step) const {
        model->setNeedsApproval(step == 1);
        model->setInstalled(step >= 2);
        system->daemonPlist = step >= 2;
        system->approvalStatuses = {ServiceStatus::enabled};
        model->setBrowserSettingsApplied(step >= 3);
        model->setSoftwareSettingsApplied(step >= 4);
        system->registrations[""] = step == 4 ? ServiceStatus::requiresApproval : ServiceStatus::enabled;
        model->setExpectedExitIP(step >= 2 ? std::optional(QStringLiteral("127.0.0.2")) : std::nullopt);
        const std::pair<const char*, const char*> lines[] = {
            {"等待输入", "输入服务方提供的连接码和 IP 码，按提示完成连接。"},
            {"请求系统后台权限", "请在打开的系统设置中允许 Talvo IP，然后回到此窗口，将自动检查并继续。"},
            {"步骤 1 完成 · 待配置浏览器", "本次出口检查通过：127.0.0.2。下一步：打开浏览器授权。"},
            {"浏览器设置已完成", "浏览器配置已生效，接下来可启用软件连接。"},
            {"软件设置已应用", "已保留软件选择；未单独设置的软件按默认服务规则分流。"},
            {"连接设置", installedReadMessage},
        };
        model->setPhase(QString::fromUtf8(lines[step].first));
        model->setMessage(QString::fromUtf8(lines[step].second));
        // The state lines the state read writes for the same machine.
        model->setBrowserConfigurationSummary(QString::fromUtf8(
            step >= 3   ? "已检测到 Chrome 与 Edge 配置，请重新打开浏览器并检查网页出口。"
            : step == 2 ? "浏览器尚未配置，请点击下方按钮。"
                        : "尚未准备浏览器配置"));
        model->setApplicationSummary(QString::fromUtf8(
            step >= 4   ? "软件设置已应用，已保存 0 个软件选择。实际连接请在软件中确认。"
            : step == 3 ? "请启用软件连接；原有软件选择会保留。"
                        : "软件连接尚未启用。"));
        model->setMenuLoginSummary(QString::fromUtf8(step == 4   ? "等待系统批准：请打开登录项设置允许 Talvo IP"
                                                     : step == 5 ? "已启用：登录后显示 T 菜单"
                                                                 : "未启用：下次登录不会自动显示 T 菜单"));
    }

    // What the state read says of an installation, and of one with a change
    // or an uninstall left unfinished.
    static constexpr const char* installedReadMessage =
        "已读取原配置。请完成下方尚未设置的项目。开机或唤醒后，连接可能需要约 30 "
        "秒准备；使用专属出口前请检查连接，确认本次出口检查通过。等待时间因网络而异。";
    static constexpr const char* recoveryReadMessage = "上次操作尚未完成。请先点击恢复，不要重复安装或换码。";
    static constexpr const char* uninstallReadMessage = "上次卸载尚未完成。请点击继续卸载 Talvo IP。";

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

// Shows the modal dialog `dialog` opens and, once it is up and has turned
// the event loop a while, hands it to `look`, then closes it as a person
// cancelling it would.
inline void showAndCancel(const std::function<void()>& dialog, const std::function<void(QDialog&)>& look = {}) {
    QTimer closer;
    int turnsShown = 0;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        auto* shown = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (shown != nullptr && ++turnsShown > 10) {
            closer.stop();
            if (look) {
                look(*shown);
            }
            shown->reject();
        }
    });
    closer.start(20);
    dialog();
}

// The option that runs the test executable as a second copy of an app: it
// asks the copies of the bundle identifier that follows to come forward.
inline constexpr const char* activateOthersOption = "--activate-others";
// The option that runs the test executable as the app given the arguments
// that follow; it prints "PLATFORM DIRECTION" as Qt took them.
inline constexpr const char* applicationArgumentsOption = "--application-arguments";
// The option that runs the test executable as the app showing the one file
// dialog named next ("directory chooser", "installer save panel"); it prints
// "application: ok" and then "<dialog>: ok", or why the routing helper
// would refuse the process's code.
inline constexpr const char* appDialogOption = "--app-dialog";
int runAppDialog(int argc, char** argv);
// The option that runs the test executable as the app showing the one file
// dialog named next ("directory chooser" on the directory that follows,
// "installer save panel"); it prints what the dialog shows as JSON.
inline constexpr const char* appDialogTextsOption = "--app-dialog-texts";
int runAppDialogTexts(int argc, char** argv);

}  // namespace talvo::test
