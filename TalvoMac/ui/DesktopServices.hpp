#pragma once

#include "TalvoMac/app/AccountAndUpdateServices.hpp"

namespace talvo {

// The app's account and update windows behind the menu's and the delegate's
// seam: the shared update model's reminder and check, the single update
// window and the single account window.
class DesktopAccountAndUpdateServices final : public AccountAndUpdateServices {
    Q_OBJECT

public:
    explicit DesktopAccountAndUpdateServices(QObject* parent = nullptr);

    std::optional<QString> reminderVersion() const override;
    void check(bool automatic, std::chrono::system_clock::time_point now) override;
    void showUpdateWindow() override;
    bool updateWindowVisible() const override;
    void showAccountWindow() override;
};

}  // namespace talvo
