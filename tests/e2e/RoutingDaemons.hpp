#pragma once

#include <string>
#include <string_view>

#include "platform/ServiceManager.hpp"
#include "platform/SystemPaths.hpp"

// The routing helper's two daemons as the end-to-end tests handle them:
// registered and unregistered by root, as the installer does, and what the
// helper leaves behind once routing is removed.
namespace talvo::e2e {

inline const std::string routingStore(paths::routingStoreDirectory);

// Registers or unregisters one routing daemon of the bundle in place;
// unregistering one that is not registered does nothing.
void changeRoutingDaemon(const std::string& action, std::string_view plist);

// The daemon's status as the service manager reports it; notFound when it
// cannot be asked.
ServiceStatus routingDaemonStatus(std::string_view plist);
// Whether the daemon is neither registered nor awaiting approval; its
// property list may be gone with the app.
bool routingDaemonUnregistered(std::string_view plist);

// Whether the routing helper accepts connections on its channel.
bool routingHelperListens();

// Registers the routing control daemon anew, so that its helper is the one
// in the bundle now in place, and waits up to 10 seconds until that helper
// listens: the service manager returns from the registration before the
// helper has opened its channel, and a request sent in between finds no
// helper ("unavailable"). Whether it listens.
bool restartRoutingHelper();

// No system routing is left: the helper's store holds no plan, change, core
// or lease, and no routing interface is up.
void expectNoSystemRouting();

}  // namespace talvo::e2e
