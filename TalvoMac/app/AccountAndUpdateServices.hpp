#pragma once

#include <chrono>
#include <optional>

#include <QObject>
#include <QString>

namespace talvo {

// What the menu and the app delegate use of the service account and update
// windows and their models: the offered update's version with its change
// signal, the update check, the update window and whether it is on screen,
// and the account window. Everything runs on the GUI thread; nothing reports
// back to its caller, since the windows show their own results.
class AccountAndUpdateServices : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~AccountAndUpdateServices() override = default;

    // The version of the last update offer that was available, or none.
    virtual std::optional<QString> reminderVersion() const = 0;

    // Does nothing while the update model is busy, or for an automatic check
    // before the next automatic check time; otherwise starts a check of the
    // signed update feed.
    virtual void check(bool automatic, std::chrono::system_clock::time_point now) = 0;

    // Brings the single update window forward and starts a manual check.
    virtual void showUpdateWindow() = 0;
    // Whether the update window exists and is visible.
    virtual bool updateWindowVisible() const = 0;

    // Brings the single account window forward.
    virtual void showAccountWindow() = 0;

signals:
    void reminderVersionChanged();
};

}  // namespace talvo
