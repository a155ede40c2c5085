#pragma once

#include <optional>
#include <string>

#include "core/Bytes.hpp"
#include "core/SystemRoutingPlan.hpp"
#include "core/Uuid.hpp"

namespace talvo {

// The routing store's state as a caller sees it, and the body of every
// successful reply of the routing helper.
struct RoutingStatus {
    // The plan in "policy.json" and the SHA-256 of its exact bytes.
    std::optional<SystemRoutingPlan> current;
    std::optional<std::string> currentHash;
    // The id of the unfinished change, while its journal exists.
    std::optional<Uuid> pending;
    // Whether the routing core holds its lease.
    bool running = false;

    // Compact JSON: "current", "currentHash" and "pending" only when present,
    // "running" always.
    Bytes data() const;

    // Reads that form: "running" required, the others missing or null.
    // Throws JsonReadError.
    static RoutingStatus decode(BytesView bytes);

    bool operator==(const RoutingStatus&) const = default;
};

}  // namespace talvo
