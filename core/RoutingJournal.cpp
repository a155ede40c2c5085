/*
 * Writes and reads the journal record and checks the plans it carries. data and decode are inverse
 * forms, and checkSound decodes each stored plan with the plan reader and compares its owner with
 * the journal's.
 */
#include "core/RoutingJournal.hpp"

#include <nlohmann/json.hpp>

#include "core/JsonWriter.hpp"
#include "core/RoutingJson.hpp"
#include "core/SystemRoutingError.hpp"
#include "core/SystemRoutingPlan.hpp"
#include "core/Text.hpp"

namespace talvo {

Bytes RoutingJournal::data() const {
    // ownerUID is written as a JSON number, which decode reads back through unsigned32.
    nlohmann::json value = {{"id", id.text()}, {"ownerUID", ownerUID}};
    if (previous) {
        value["previous"] = base64Encode(*previous);
    }
    if (candidate) {
        value["candidate"] = base64Encode(*candidate);
    }
    return bytesOf(writeJson(value, JsonStyle::compact));
}

RoutingJournal RoutingJournal::decode(BytesView bytes) {
    const JsonValue value = routing_json::parseObject(bytes);
    return RoutingJournal{routing_json::uuid(routing_json::requiredMember(value, "id")),
                          routing_json::unsigned32(routing_json::requiredMember(value, "ownerUID")),
                          routing_json::optional(value, "previous", routing_json::base64),
                          routing_json::optional(value, "candidate", routing_json::base64)};
}

void RoutingJournal::checkSound() const {
    // Neither plan present: refused with ownership, the same error as a plan of another user.
    if (!previous && !candidate) {
        throw SystemRoutingException(SystemRoutingError::ownership);
    }
    for (const auto* plan : {&candidate, &previous}) {
        if (*plan) {
            const SystemRoutingPlan decoded = SystemRoutingPlan::decode(**plan);
            decoded.validate();
            // Compared only after validate, so a plan that fails validation throws its own error
            // before its owner is looked at.
            if (decoded.ownerUID != ownerUID) {
                throw SystemRoutingException(SystemRoutingError::ownership);
            }
        }
    }
}

}  // namespace talvo
