#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace talvo {

enum class JsonStyle {
    // No white space at all.
    compact,
    // Two-space indentation, "key" : value, no final line feed.
    pretty,
};

// Writes a JSON value the way every record and configuration of the system
// is written, so equal values always give equal bytes: object keys sorted in
// byte order, every "/" written as "\/", control characters escaped, all
// other characters as UTF-8, integers exactly and other numbers as %.16g
// independent of the process locale, empty containers as {} and [].
// Throws std::invalid_argument for invalid UTF-8, a non-finite number or a
// value JSON cannot hold.
std::string writeJson(const nlohmann::json& value, JsonStyle style);

}  // namespace talvo
