/*
 * Opens the shared account window, the single override over InterimUpdateServices.
 */
#include "TalvoMac/ui/AccountAndUpdateWindows.hpp"

#include "TalvoMac/ui/DesktopAccountWindow.hpp"

namespace talvo {

void AccountAndUpdateWindows::showAccountWindow() {
    DesktopAccountWindow::shared().show();
}

}  // namespace talvo
