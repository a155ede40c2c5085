#pragma once

#include <memory>

#include "platform/Workspace.hpp"

namespace talvo {

// The desktop half of the Linux workspace through Qt's desktop services. Kept
// out of TalvoPlatform, which programs without Qt link. The openers answer
// false unless a Qt GUI application object exists; call them on its thread.
LinuxWorkspace::Desktop qtDesktop();

// The app's workspace: LinuxWorkspace over qtDesktop().
std::shared_ptr<Workspace> desktopWorkspace();

}  // namespace talvo
