#pragma once

#include <cstdint>
#include <optional>

#include "core/Bytes.hpp"
#include "core/Uuid.hpp"

namespace talvo {

// The record of an unfinished change of the routing plan ("transaction.json"
// in the routing store): the exact bytes of "policy.json" before the change
// and the bytes the change writes. It is on disk before any plan file
// changes, so a crash always leaves a state that a rollback can undo.
struct RoutingJournal {
    Uuid id;
    std::uint32_t ownerUID = 0;
    // Absent when there was no plan before the change.
    std::optional<Bytes> previous;
    // Absent for a change that removes the plan.
    std::optional<Bytes> candidate;

    // Compact JSON with sorted keys: "candidate" and "previous" as padded
    // base64 (left out when absent), "id" in upper case, "ownerUID".
    Bytes data() const;

    // Reads that form: "id" and "ownerUID" required, the two plans optional
    // (missing or null), other members ignored. Throws JsonReadError.
    static RoutingJournal decode(BytesView bytes);

    // A sound journal names at least one plan, and each plan it names (the
    // candidate first) reads, validates and belongs to the journal's owner.
    // Throws SystemRoutingError::ownership for a journal without plans or
    // with another user's plan; a plan that does not read or validate
    // passes its own error on.
    void checkSound() const;

    bool operator==(const RoutingJournal&) const = default;
};

}  // namespace talvo
