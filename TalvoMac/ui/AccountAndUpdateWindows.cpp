#include "TalvoMac/ui/AccountAndUpdateWindows.hpp"

#include "TalvoMac/ui/DesktopAccountWindow.hpp"

namespace talvo {

AccountAndUpdateWindows& AccountAndUpdateWindows::shared() {
    static auto* const instance = new AccountAndUpdateWindows;
    return *instance;
}

void AccountAndUpdateWindows::showAccountWindow() {
    DesktopAccountWindow::shared().show();
}

}  // namespace talvo
