#include "core/RoutingJson.hpp"

#include <limits>

#include "core/Text.hpp"

namespace talvo::routing_json {

nlohmann::json parseObject(BytesView bytes) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception& error) {
        throw JsonReadError(error.what());
    }
    if (!value.is_object()) {
        throw JsonReadError("the top level is not an object");
    }
    return value;
}

const nlohmann::json* optionalMember(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) {
        throw JsonReadError("not an object");
    }
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

const nlohmann::json& requiredMember(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* member = optionalMember(object, key);
    if (member == nullptr) {
        throw JsonReadError("missing member " + std::string(key));
    }
    return *member;
}

std::int64_t signedInteger(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return std::int64_t(value.get<std::uint64_t>());
    }
    throw JsonReadError("not an integer in range");
}

std::uint32_t unsigned32(const nlohmann::json& value) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        return std::uint32_t(value.get<std::uint64_t>());
    }
    throw JsonReadError("not an unsigned 32-bit integer");
}

const std::string& text(const nlohmann::json& value) {
    if (!value.is_string()) {
        throw JsonReadError("not a string");
    }
    return value.get_ref<const std::string&>();
}

bool boolean(const nlohmann::json& value) {
    if (!value.is_boolean()) {
        throw JsonReadError("not a boolean");
    }
    return value.get<bool>();
}

Uuid uuid(const nlohmann::json& value) {
    if (const std::optional<Uuid> parsed = Uuid::parse(text(value))) {
        return *parsed;
    }
    throw JsonReadError("not a UUID");
}

Bytes base64(const nlohmann::json& value) {
    if (std::optional<Bytes> bytes = base64Decode(text(value))) {
        return std::move(*bytes);
    }
    throw JsonReadError("not base64");
}

}  // namespace talvo::routing_json
