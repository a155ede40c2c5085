#pragma once

#include <cstdint>
#include <memory>

#include "core/Bytes.hpp"
#include "core/RootRoutingStore.hpp"

namespace talvo {

// Carries out one routing request on the root routing store on behalf of
// the user at the console, and answers with the store's status afterwards.
// Installing the routing core is the routing helper's own business and is
// refused here.
struct RoutingControl {
    std::shared_ptr<RootRoutingStore> store;

    explicit RoutingControl(std::shared_ptr<RootRoutingStore> store) : store(std::move(store)) {}

    // Request bytes in, the reply body (the status JSON) out. A request over
    // 32768 bytes is refused with SystemRoutingError::policy before it is
    // read; reading (JsonReadError), validation and store errors pass on.
    Bytes perform(BytesView request, std::uint32_t ownerUID) const;
};

}  // namespace talvo
