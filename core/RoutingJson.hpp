#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/Bytes.hpp"
#include "core/JsonReader.hpp"
#include "core/Uuid.hpp"

namespace talvo::routing_json {

// Reading of the routing records (plan, journal, request, status) the way
// the platform's default JSON decoding reads them: strict JSON text whose
// top level is an object; a member that is absent or null counts as absent
// where the record allows it; any other member is ignored. Every failure
// throws JsonReadError.

JsonValue parseObject(BytesView bytes);

// The member `key`, or none when it is absent or null.
const JsonValue* optionalMember(const JsonValue& object, std::string_view key);
const JsonValue& requiredMember(const JsonValue& object, std::string_view key);

// An integer literal within the range of the type; a fraction, an exponent
// or a value out of range fails.
std::int64_t signedInteger(const JsonValue& value);
std::uint32_t unsigned32(const JsonValue& value);

const std::string& text(const JsonValue& value);
bool boolean(const JsonValue& value);
// The 36-character form in either case.
Uuid uuid(const JsonValue& value);
// Padded base64 text, strictly.
Bytes base64(const JsonValue& value);

// The member `key` read with `read`, or none when it is absent or null.
template <typename Read>
auto optional(const JsonValue& object, std::string_view key, Read read)
    -> std::optional<std::remove_cvref_t<decltype(read(object))>> {
    if (const JsonValue* member = optionalMember(object, key)) {
        return read(*member);
    }
    return std::nullopt;
}

}  // namespace talvo::routing_json
