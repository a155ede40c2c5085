#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/Bytes.hpp"

namespace talvo {

// Reading the desktop app's own JSON records. Each throws
// std::invalid_argument naming the record, which its reader turns into the
// sentence the user sees.

// The bytes as one JSON object.
nlohmann::json recordObject(BytesView json, const char* record);

// A member that must be present as a string.
std::string recordString(const nlohmann::json& object, const char* key, const char* record);

// A member that may be missing or null (none), else must be of the type
// `isType` accepts.
const nlohmann::json* optionalMember(const nlohmann::json& object, const char* key, bool (nlohmann::json::*isType)()
                                         const noexcept, const char* record);

}  // namespace talvo
