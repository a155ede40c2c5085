#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Bytes.hpp"
#include "core/SystemRoutingPlan.hpp"
#include "core/Uuid.hpp"

namespace talvo {

// One request of the desktop app to the routing helper over the local
// channel. Both ends build and check requests with this type; the helper
// carries them out through RoutingControl.
struct RoutingRequest {
    enum class Action { status, stage, commit, rollback, prepareCore, discardCore };

    Action action = Action::status;
    // The plan to stage; absent to stage the removal of the current plan.
    std::optional<SystemRoutingPlan> plan;
    // The currentHash the caller last saw (stage only).
    std::optional<std::string> expectedHash;
    // The transaction to commit or roll back.
    std::optional<Uuid> transaction;

    // The largest request either end sends or accepts, and the largest reply
    // body the app accepts.
    static constexpr std::size_t maximumSize = 32768;
    static constexpr std::size_t maximumReplySize = 65536;

    // "status", "stage", "commit", "rollback", "prepareCore", "discardCore".
    static std::string_view rawText(Action action) noexcept;
    static std::optional<Action> actionNamed(std::string_view text) noexcept;

    // The rules a request must meet for the user on whose behalf it is made:
    // an ordinary user (::ownership otherwise), exactly the fields its action
    // takes (::policy, but a stage naming a transaction is ::ownership), and
    // for a stage a valid default-desktop plan of that same user and an
    // expected hash of 64 lower-case hexadecimal digits.
    void validate(std::uint32_t ownerUID) const;

    // Compact JSON: "action" and, each only when present, "plan",
    // "expectedHash" and "transaction" (upper case).
    Bytes data() const;

    // "action" must name one of the six actions; the other members may be
    // missing or null. Throws JsonReadError.
    static RoutingRequest decode(BytesView bytes);

    bool operator==(const RoutingRequest&) const = default;
};

// The code that answers a request over the channel. No text crosses it: the
// helper reduces every failure to one of these and the app maps them back.
enum class RoutingResultCode : std::int64_t {
    // Carried out; the reply body is the store's status afterwards.
    done = 0,
    // Any failure other than the two below; no body.
    failed = 1,
    // The requesting user is not the one at the console; no body.
    notConsoleUser = 2,
    // An unfinished transaction or a held routing lease stands in the way
    // (SystemRoutingError::recovery); no body.
    recoveryNeeded = 3,
};

}  // namespace talvo
