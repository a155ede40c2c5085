#pragma once

#include "TalvoMac/app/AccountAndUpdateServices.hpp"

namespace talvo {

// The seam to the account and update windows as the menu and the main window
// use it: the account half opens the shared account window.
class AccountAndUpdateWindows final : public InterimUpdateServices {
    Q_OBJECT

public:
    using InterimUpdateServices::InterimUpdateServices;

    void showAccountWindow() override;
};

}  // namespace talvo
