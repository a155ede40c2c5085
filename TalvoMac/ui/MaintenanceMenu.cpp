/*
 * Builds the app's menu from the AppModel's current state and rebuilds every entry whenever the
 * model publishes a change. A pending flag and a queued call merge a burst of changes into one
 * rebuild on the next turn of the event loop. Entries call into the model, the Flows table or the
 * openWindow and quit callbacks, and entries that start a background run open the window first and
 * then hand the work to AppModel::run.
 */
#include "TalvoMac/ui/MaintenanceMenu.hpp"

#include "TalvoMac/app/AppFunctions.hpp"
#include "TalvoMac/ui/Projection.hpp"

namespace talvo {

MaintenanceMenu::MaintenanceMenu(AppModel& model, const Flows& flows, std::function<void()> openWindow,
                                 std::function<void()> quit, Home home, QWidget* parent)
    : QMenu(parent),
      model_(model),
      flows_(flows),
      openWindow_(std::move(openWindow)),
      quit_(std::move(quit)),
      home_(home) {
    setObjectName(QStringLiteral("maintenanceMenu"));
    // What a menu bar shows of it.
    setTitle(QStringLiteral("Talvo IP"));
    // Later, not at once: a change may come from an entry of this menu while
    // it still emits, and rebuilding deletes the entries.
    onEveryPublishedChange(model_, this, [this] { scheduleRebuild(); });
    rebuild();
}

void MaintenanceMenu::scheduleRebuild() {
    // The flag turns any number of changes before the event loop returns into a single queued
    // rebuild, and rebuild clears it.
    if (!rebuildPending_) {
        rebuildPending_ = true;
        QMetaObject::invokeMethod(this, [this] { rebuild(); }, Qt::QueuedConnection);
    }
}

void MaintenanceMenu::rebuild() {
    // The flag is cleared first, so a change raised while this rebuild runs schedules another one.
    rebuildPending_ = false;
    clear();
    AppModel& model = model_;
    const bool cso = model.canStartOperation();
    // `settled` means an operation may start and neither recovery nor uninstall is pending. Check,
    // resume and software choice require it, while most other entries need only `cso`.
    const bool settled = cso && !model.needsRecovery() && !model.needsUninstall();
    // A disabled entry serves as a line of status text.
    const auto text = [this](const QString& line) { addAction(line)->setEnabled(false); };
    const auto button = [this](const QString& title, bool enabled, std::function<void()> action) {
        QAction* entry = addAction(title);
        entry->setEnabled(enabled);
        connect(entry, &QAction::triggered, this, [action = std::move(action)] { action(); });
        return entry;
    };
    // Opens the window, then starts the run; a refused run leaves the
    // window open.
    const auto windowThenRun = [this](const char* title, bool readOnly, std::function<Flows::Work()> work) {
        // The work factory runs at click time, so each click builds a new Work.
        return [this, title, readOnly, work = std::move(work)] {
            openWindow_();
            model_.run(title, readOnly, work());
        };
    };

    text(QStringLiteral("Talvo IP · ") + QString::fromStdString(appVersionText()));
    text(QStringLiteral("后台：") + QString::fromStdString(backgroundStatusText(*model.runtime()->system)));
    text(model.busy() ? QStringLiteral("正在处理，请勿重复操作") : model.phase());
    addSeparator();
    button(QStringLiteral("打开安装与维护"), true, openWindow_);
    button(QStringLiteral("检查连接"), settled && model.installed(), windowThenRun("检查连接", true, [this] {
               return Flows::Work([this](std::stop_token stop) { model_.checkConnection(stop); });
           }));
    button(QStringLiteral("恢复连接"), settled && model.installed(), windowThenRun("恢复连接", false, [this] {
               return Flows::Work([this](std::stop_token stop) { model_.resumeBackground(stop); });
           }));
    QMenu* choose = addMenu(QStringLiteral("选择软件连接"));
    choose->setEnabled(settled && model.softwareSettingsApplied());
    // Makes two entries, dedicated exit (false) and local network (true), each passing its value
    // as `direct` to chooseApplication.
    for (const auto& [title, direct] : {std::pair{"软件设为专属出口…", false}, std::pair{"软件设为本地网络…", true}}) {
        connect(choose->addAction(QString::fromUtf8(title)), &QAction::triggered, this,
                windowThenRun("选择软件连接", false, [this, direct = direct] { return flows_.chooseApplication(direct); }));
    }
    // Cancel is offered only during a read-only run, such as the connection check started above.
    if (model.busy() && model.readOnlyOperation()) {
        button(QStringLiteral("取消本次网络检测"), true, [this] { model_.cancelOperation(); });
    }
    button(QStringLiteral("刷新本机状态"), cso, [this] { model_.refresh(); });
    // Recovery is offered only when an unfinished operation exists and uninstall is not also
    // pending.
    if (model.needsRecovery() && !model.needsUninstall()) {
        button(QStringLiteral("恢复上次未完成操作"), cso, windowThenRun("恢复上次未完成操作", false, [this] {
                   return Flows::Work([this](std::stop_token stop) { model_.recover(stop); });
               }));
    }
    // This entry does not start the uninstall: it opens the window and sets the model's flag,
    // which the uninstall dialog follows on its next sync.
    button(QStringLiteral("恢复安装前网络 / 卸载 Talvo IP…"), cso, [this] {
        openWindow_();
        model_.setShowUninstall(true);
    });
    addSeparator();
    QAction* atLogin = addAction(QStringLiteral("登录后显示 Talvo IP 菜单"));
    atLogin->setCheckable(true);
    // The tick mirrors the model's value. A click requests a run with the new value, and a later
    // rebuild shows the outcome.
    atLogin->setChecked(model.menuAtLogin());
    atLogin->setEnabled(cso);
    connect(atLogin, &QAction::triggered, this,
            [this](bool on) { model_.run("设置菜单登录启动", false, flows_.setMenuAtLogin(on)); });
    text(QStringLiteral("连接官网账户，查看自己的账户信息。"));
    button(QStringLiteral("我的账户…"), cso, [this] { flows_.showAccountWindow(); });
    const std::optional<QString> reminder = flows_.reminderVersion();
    // With a reminder the entry names the new version, so a reminder of "2.1" titles it "发现新版
    // 2.1…". Either title opens the update window.
    button(reminder ? QStringLiteral("发现新版 ") + *reminder + QStringLiteral("…") : QStringLiteral("检查更新…"), cso,
           [this] { flows_.showUpdateWindow(); });
    button(QStringLiteral("官网下载新版…"), cso, [this] {
        openWindow_();
        flows_.openDownloadPage();
    });
    addSeparator();
    text(home_ == Home::tray ? QStringLiteral("关闭窗口保留菜单；退出不注销网络后台")
                             : QStringLiteral("关闭窗口即退出；退出不注销网络后台"));
    // Quitting is disabled while a run is busy.
    button(QStringLiteral("退出菜单与窗口"), !model.busy(), quit_);
}

}  // namespace talvo
