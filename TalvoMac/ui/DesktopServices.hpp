#pragma once

#include "TalvoMac/app/AccountAndUpdateServices.hpp"
#include "TalvoMac/update/DesktopUpdateModel.hpp"

namespace talvo {

// The app's account and update windows behind the menu's and the delegate's
// seam: the shared update model's reminder and check, the single update
// window and the single account window.
class DesktopAccountAndUpdateServices final : public AccountAndUpdateServices {
    Q_OBJECT

public:
    explicit DesktopAccountAndUpdateServices(QObject* parent = nullptr);
    // Over another update model than the shared one (tests point one at
    // their own server).
    explicit DesktopAccountAndUpdateServices(DesktopUpdateModel& model, QObject* parent = nullptr);

    std::optional<QString> reminderVersion() const override;
    void check(bool automatic, std::chrono::system_clock::time_point now) override;
    void showUpdateWindow() override;
    bool updateWindowVisible() const override;
    void showAccountWindow() override;

private:
    DesktopUpdateModel& model_;
};

}  // namespace talvo
