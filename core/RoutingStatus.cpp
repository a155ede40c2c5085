/*
 * Writes a status as compact JSON and reads it back with the strict routing_json readers. running
 * must be present and a boolean, while current, currentHash and pending become empty when missing
 * or null.
 */
#include "core/RoutingStatus.hpp"

#include <nlohmann/json.hpp>

#include "core/JsonWriter.hpp"
#include "core/RoutingJson.hpp"

namespace talvo {

Bytes RoutingStatus::data() const {
    nlohmann::json value = {{"running", running}};
    if (current) {
        value["current"] = current->toJson();
    }
    if (currentHash) {
        value["currentHash"] = *currentHash;
    }
    if (pending) {
        value["pending"] = pending->text();
    }
    return bytesOf(writeJson(value, JsonStyle::compact));
}

RoutingStatus RoutingStatus::decode(BytesView bytes) {
    const JsonValue value = routing_json::parseObject(bytes);
    RoutingStatus status;
    // A member of the wrong type throws JsonReadError rather than being skipped.
    status.running = routing_json::boolean(routing_json::requiredMember(value, "running"));
    status.current = routing_json::optional(value, "current", SystemRoutingPlan::fromJson);
    status.currentHash = routing_json::optional(value, "currentHash", routing_json::text);
    status.pending = routing_json::optional(value, "pending", routing_json::uuid);
    return status;
}

}  // namespace talvo
