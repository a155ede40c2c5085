#include "core/RoutingStatus.hpp"

#include <nlohmann/json.hpp>

#include "core/JsonWriter.hpp"
#include "core/PendingSystemRoutingError.hpp"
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
    const nlohmann::json value = routing_json::parseObject(bytes);
    RoutingStatus status;
    status.running = routing_json::boolean(routing_json::requiredMember(value, "running"));
    if (const nlohmann::json* current = routing_json::optionalMember(value, "current")) {
        status.current = SystemRoutingPlan::fromJson(*current);
    }
    if (const nlohmann::json* hash = routing_json::optionalMember(value, "currentHash")) {
        status.currentHash = routing_json::text(*hash);
    }
    if (const nlohmann::json* pending = routing_json::optionalMember(value, "pending")) {
        status.pending = Uuid::parse(routing_json::text(*pending));
        if (!status.pending) {
            throw JsonReadError("pending is not a UUID");
        }
    }
    return status;
}

}  // namespace talvo
