/*
 * Adapts the update model and the process's single update and account windows to the
 * AccountAndUpdateServices interface, so the menu and the window reach them only through that
 * interface. The one-argument constructor binds to the shared model, and the other takes any
 * model. Each method forwards one call, and reminderVersion converts the model's optional
 * std::string into an optional QString.
 */
#include "TalvoMac/ui/DesktopServices.hpp"

#include "TalvoMac/ui/DesktopAccountWindow.hpp"
#include "TalvoMac/ui/DesktopUpdateWindow.hpp"
#include "TalvoMac/update/DesktopUpdateModel.hpp"

namespace talvo {

DesktopAccountAndUpdateServices::DesktopAccountAndUpdateServices(QObject* parent)
    : DesktopAccountAndUpdateServices(DesktopUpdateModel::shared(), parent) {}

DesktopAccountAndUpdateServices::DesktopAccountAndUpdateServices(DesktopUpdateModel& model, QObject* parent)
    : AccountAndUpdateServices(parent), model_(model) {
    // Queued: a check started from a menu entry clears the reminder while
    // that entry is still running, and the menu rebuilds on the signal.
    connect(&model_, &DesktopUpdateModel::reminderVersionChanged, this,
            &AccountAndUpdateServices::reminderVersionChanged, Qt::QueuedConnection);
}

std::optional<QString> DesktopAccountAndUpdateServices::reminderVersion() const {
    const std::optional<std::string>& version = model_.reminderVersion();
    // An absent reminder stays nullopt rather than becoming a QString, so callers can tell that
    // there is no reminder.
    return version ? std::optional(QString::fromStdString(*version)) : std::nullopt;
}

void DesktopAccountAndUpdateServices::check(bool automatic, std::chrono::system_clock::time_point now) {
    model_.check(automatic, now);
}

void DesktopAccountAndUpdateServices::showUpdateWindow() {
    // Qualified so that it reaches the free function in the update window's file and not this
    // member of the same name, which would only call itself.
    talvo::showUpdateWindow();
}

bool DesktopAccountAndUpdateServices::updateWindowVisible() const {
    return talvo::updateWindowVisible();
}

void DesktopAccountAndUpdateServices::showAccountWindow() {
    DesktopAccountWindow::shared().show();
}

}  // namespace talvo
