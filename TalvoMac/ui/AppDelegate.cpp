/*
 * Runs the automatic update check and the quit rules. A repeating one-minute timer queues
 * runAutomaticUpdateCheck, which looks at the model's state and at the visible windows before it
 * asks the flows for a check. confirmQuit and cleanUpAtTermination read the same weakly held
 * model, so with no model set they act as if the app were idle.
 */
#include "TalvoMac/ui/AppDelegate.hpp"

#include <QApplication>
#include <QWidget>

#include "TalvoMac/app/AppFunctions.hpp"
#include "TalvoMac/update/DesktopUpdateModel.hpp"

namespace talvo {

// Only top-level Window and Dialog types without the frameless hint count, so tool windows, popups
// and frameless overlays never hold back the check.
bool titledWindowVisible(const QWidget* except) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget == except) {
            continue;
        }
        const Qt::WindowType type = widget->windowType();
        const bool titled = (type == Qt::Window || type == Qt::Dialog) &&
                            !widget->windowFlags().testFlag(Qt::FramelessWindowHint);
        if (titled && widget->isVisible()) {
            return true;
        }
    }
    return false;
}

AppDelegate::AppDelegate(const Flows& flows, std::shared_ptr<AppPreferences> preferences, QObject* parent)
    : QObject(parent), flows_(flows), preferences_(std::move(preferences)) {}

void AppDelegate::startUpdateTimer() {
    // A second call replaces the earlier timer; deleteLater frees it once control returns to the
    // event loop.
    if (updateTimer_) {
        updateTimer_->stop();
        updateTimer_->deleteLater();
    }
    // Made now, so the first automatic check falls due a minute after launch.
    DesktopUpdateModel::shared();
    auto* timer = new QTimer(this);
    timer->setInterval(60'000);
    // Queued, so the check runs as its own turn of the event loop.
    connect(timer, &QTimer::timeout, this, [this] {
        QMetaObject::invokeMethod(this, [this] { runAutomaticUpdateCheck(); }, Qt::QueuedConnection);
    });
    timer->start();
    updateTimer_ = timer;
}

void AppDelegate::runAutomaticUpdateCheck() {
    if (!model_) {
        return;
    }
    // Each of these states makes the tick do nothing; the check is tried again on the next minute.
    if (!model_->canStartOperation() || model_->needsRecovery() || model_->needsUninstall()) {
        return;
    }
    if (titledWindowVisible(menuWindow_.data())) {
        return;
    }
    if (flows_.updateWindowVisible()) {
        return;
    }
    flows_.checkForUpdates(true);
}

bool AppDelegate::confirmQuit() {
    if (!model_ || !model_->busy()) {
        return true;
    }
    // Refusing leaves the app running and shows this text through the model.
    model_->setMessage(QStringLiteral("当前操作尚未结束。请先点击取消，并等恢复结束后再关闭应用。"));
    return false;
}

void AppDelegate::cleanUpAtTermination() {
    if (updateTimer_) {
        updateTimer_->stop();
    }
    // Preferences are removed only when the model reports a finished uninstall; otherwise they
    // stay for the next launch.
    if (model_ && model_->uninstalled()) {
        preferences_->removePersistentDomain(appBundleIdentifier);
    }
}

}  // namespace talvo
