/*
 * Wraps the routing helper client's removeRouting as a job; each call builds a new client.
 */
#include "TalvoMac/app/RoutingRemoval.hpp"

#include "TalvoMac/routing/RoutingHelperClient.hpp"

namespace talvo {

std::function<void(std::stop_token)> systemRoutingRemoval() {
    return [](std::stop_token stop) { RoutingHelperClient().removeRouting(std::move(stop)); };
}

}  // namespace talvo
