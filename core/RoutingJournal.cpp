#include "core/RoutingJournal.hpp"

#include <nlohmann/json.hpp>

#include "core/JsonWriter.hpp"
#include "core/PendingSystemRoutingError.hpp"
#include "core/RoutingJson.hpp"
#include "core/SystemRoutingPlan.hpp"
#include "core/Text.hpp"

namespace talvo {
namespace {

std::optional<Bytes> optionalBase64(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* member = routing_json::optionalMember(object, key);
    if (member == nullptr) {
        return std::nullopt;
    }
    std::optional<Bytes> bytes = base64Decode(routing_json::text(*member));
    if (!bytes) {
        throw JsonReadError(std::string(key) + " is not base64");
    }
    return bytes;
}

}  // namespace

Bytes RoutingJournal::data() const {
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
    const nlohmann::json value = routing_json::parseObject(bytes);
    const std::optional<Uuid> id = Uuid::parse(routing_json::text(routing_json::requiredMember(value, "id")));
    if (!id) {
        throw JsonReadError("id is not a UUID");
    }
    RoutingJournal journal{*id, routing_json::unsigned32(routing_json::requiredMember(value, "ownerUID")),
                           optionalBase64(value, "previous"), optionalBase64(value, "candidate")};
    return journal;
}

void RoutingJournal::checkSound() const {
    if (!previous && !candidate) {
        throw SystemRoutingException(SystemRoutingError::ownership);
    }
    for (const auto* plan : {&candidate, &previous}) {
        if (*plan) {
            const SystemRoutingPlan decoded = SystemRoutingPlan::decode(**plan);
            decoded.validate();
            if (decoded.ownerUID != ownerUID) {
                throw SystemRoutingException(SystemRoutingError::ownership);
            }
        }
    }
}

}  // namespace talvo
