#pragma once

#include <functional>
#include <stop_token>

namespace talvo {

// The uninstall's removal of any system routing the routing helper holds,
// with its two daemons: the routing helper client's removeRouting().
std::function<void(std::stop_token)> systemRoutingRemoval();

}  // namespace talvo
