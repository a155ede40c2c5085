// The routing plan the drivers apply in place of the desktop app: the
// default desktop routing of the user who runs them, with the browser and
// the app itself routed directly.
#pragma once

#include <unistd.h>

#include "core/SystemRoutingPlan.hpp"

namespace talvo {

inline SystemRoutingPlan desktopRoutingPlan() {
    return SystemRoutingPlan::defaultDesktopRouting(::getuid(),
                                                    {{"com.microsoft.edgemac", "/Applications/Microsoft Edge.app"},
                                                     {"com.talvo.ip.prototype", "/Applications/Talvo IP.app"}});
}

}  // namespace talvo
