// The uninstall flow: the machine back to its state before the installation,
// in an order that never leaves the user without a network, then the app's
// own records, its lock and the app itself.

#include <QCoreApplication>

#include "TalvoMac/app/AppFunctions.hpp"
#include "TalvoMac/app/AppModel.hpp"
#include "platform/SystemPaths.hpp"
#include "platform/qt/DesktopWorkspace.hpp"

namespace talvo {

void AppModel::uninstall(std::stop_token stop) {
    MacSystem& system = *runtime_->system;
    // Stages 1 to 4 pass their errors on and keep what earlier ones did;
    // each accepts work already done, so the flow can simply run again.
    system.disableSoftwareProxy(runtime_->files);
    removeRouting_(stop);
    if (loginItemRegistered(system.registrationStatus(ServiceKind::mainApp, ""))) {
        system.unregister(ServiceKind::mainApp, "");
    }
    runtime_->uninstall(stop);

    // The components are gone: an unreadable login item status must not stop
    // the flow before the app's removal, and counts as not registered.
    const bool menuAtLogin = loginItemRegistered(loginItemStatus());
    onModel([this, menuAtLogin] {
        setMenuAtLogin(menuAtLogin);
        setBrowserVerified(false);
        setBrowserPagesChecked(false);
        setProfileUUID(std::nullopt);
        setConnectionConsent(false);
        setBrowserConsent(false);
        setApplicationConsent(false);
        setInstalled(false);
        setNeedsUninstall(true);
        setNeedsRecovery(false);
    });

    try {
        system.perform(MacSystem::BackgroundAction::removeApp);
    } catch (...) {
        // The receipt still says uninstalling, so the reload offers to
        // continue.
        onModel([this] {
            setPhase(QStringLiteral("连接组件已卸载"));
            setMessage(QStringLiteral(
                "网络设置已恢复，连接后台和接入信息已移除。应用清理尚未完成；请点击“继续卸载 Talvo IP”重试。"));
        });
        return;
    }
    onModel([this] {
        setUninstalled(true);
        setNeedsUninstall(false);
    });

    try {
        removeLocalRecords();
    } catch (...) {
        onModel([this] {
            setPhase(QStringLiteral("应用已卸载，部分记录保留"));
            setMessage(QStringLiteral("网络设置已恢复，连接后台、接入信息和应用已移除。部分本地记录尚未清理，"
                                      "请联系服务方处理；可以关闭此窗口。"));
        });
        return;
    }
    onModel([this] {
        setPhase(QStringLiteral("卸载完成"));
        setMessage(QStringLiteral("网络设置已恢复，连接后台、接入信息、安装记录和应用已移除。"));
        // Handled when the runner has finished the operation: the app's quit
        // is refused while an operation is current.
        quitAfterOperation_ = true;
    });
}

void AppModel::removeLocalRecords() {
    const PrivateFiles& files = runtime_->files;
    files.remove(MacRuntime::receiptFile);
    // Deleted while still held: released first, a second copy could lock
    // this file, which is then deleted under it, and a third lock a new one.
    files.remove(InstanceLock::fileName);
    fromModel([this] { lock_.reset(); });
    files.removeDirectory();
}

void revealAppAndQuit(Workspace& workspace, const std::function<void()>& quit) {
    workspace.activateFileViewerSelecting(std::filesystem::path(paths::installedApp));
    quit();
}

void revealAppAndQuit() {
    revealAppAndQuit(*desktopWorkspace(), [] { QCoreApplication::quit(); });
}

}  // namespace talvo
