/*
 * Field readers for the routing JSON files: each takes a parsed JsonValue and returns the typed
 * value or throws JsonReadError, so callers such as RoutingJournal::decode compose them member by
 * member. A null member counts as absent throughout, and integers are converted from the number's
 * literal text.
 */
#include "core/RoutingJson.hpp"

#include <charconv>

#include "core/Text.hpp"

namespace talvo::routing_json {
namespace {

template <typename Integer>
Integer integer(const JsonValue& value) {
    // Only an integer literal passes, so 1.0 or 1e3 is refused even though its value is whole.
    if (!value.isNumber() || !value.number().isIntegerLiteral()) {
        throw JsonReadError("not an integer");
    }
    const std::string& literal = value.number().literal;
    Integer result{};
    const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), result);
    // from_chars must consume the whole literal: for uint32_t, "-1" or "4294967296" fails here,
    // while "4294967295" passes.
    if (error != std::errc() || end != literal.data() + literal.size()) {
        throw JsonReadError("integer out of range");
    }
    return result;
}

}  // namespace

JsonValue parseObject(BytesView bytes) {
    JsonValue value = readJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!value.isObject()) {
        throw JsonReadError("the top level is not an object");
    }
    return value;
}

const JsonValue* optionalMember(const JsonValue& object, std::string_view key) {
    if (!object.isObject()) {
        throw JsonReadError("not an object");
    }
    const JsonValue* member = object.find(key);
    // A member that is explicitly null reads as missing, so requiredMember refuses it as well.
    return member == nullptr || member->isNull() ? nullptr : member;
}

const JsonValue& requiredMember(const JsonValue& object, std::string_view key) {
    const JsonValue* member = optionalMember(object, key);
    if (member == nullptr) {
        throw JsonReadError("missing member " + std::string(key));
    }
    return *member;
}

std::int64_t signedInteger(const JsonValue& value) { return integer<std::int64_t>(value); }

std::uint32_t unsigned32(const JsonValue& value) { return integer<std::uint32_t>(value); }

const std::string& text(const JsonValue& value) {
    if (!value.isString()) {
        throw JsonReadError("not a string");
    }
    return value.string();
}

bool boolean(const JsonValue& value) {
    if (!value.isBoolean()) {
        throw JsonReadError("not a boolean");
    }
    return value.boolean();
}

Uuid uuid(const JsonValue& value) {
    if (const std::optional<Uuid> parsed = Uuid::parse(text(value))) {
        return *parsed;
    }
    throw JsonReadError("not a UUID");
}

Bytes base64(const JsonValue& value) {
    if (std::optional<Bytes> bytes = base64Decode(text(value))) {
        return std::move(*bytes);
    }
    throw JsonReadError("not base64");
}

}  // namespace talvo::routing_json
