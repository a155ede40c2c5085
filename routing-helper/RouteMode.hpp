#pragma once

#include <filesystem>

#include "core/RootRoutingStore.hpp"
#include "core/RoutingIdentity.hpp"
#include "routing-helper/HelperEnvironment.hpp"

namespace talvo::routing_helper {

struct BundleContents {
    // The enclosing app's "Contents" directory.
    std::filesystem::path contents;
    RoutingIdentity::Signer signer;
};

// The enclosing app of this program, under the applications directory and
// signed as the app by this program's own team, with this program signed as
// the helper. Throws SystemRoutingError::signature.
BundleContents verifiedBundleContents(const HelperEnvironment& environment);

// Installs the bundle's proxy core as the store's routing core. Throws
// SystemRoutingError (signature for a core or manifest that is not the
// bundle's sound one; the store's errors), or the file system's error when
// the core cannot be opened or read.
void installBundledCore(RootRoutingStore& store, const HelperEnvironment& environment);

// The store's check of its staged copy: the core's signature, and the
// bundle still in place and intact.
void verifyStagedCore(const std::filesystem::path& staged, const RoutingIdentity::Signer& signer,
                      const HelperEnvironment& environment);

// Returns when there is nothing to run (no console user, no plan, no
// configuration); replaces the process with the routing core otherwise.
// Throws for a store, core or route table that forbids the start.
void runRoutingCore(RootRoutingStore& store, const RoutingIdentity::Signer& signer,
                    const HelperEnvironment& environment);

// The program in route mode: its exit status (0 nothing to run, 2 any
// refusal or failure), unless it became the routing core.
int routeMode(const HelperEnvironment& environment);

}  // namespace talvo::routing_helper
