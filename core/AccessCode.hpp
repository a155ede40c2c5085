#pragma once

#include <string>
#include <string_view>

#include "core/AccessCodeError.hpp"
#include "core/AccessProfile.hpp"
#include "core/Bytes.hpp"
#include "core/JsonReader.hpp"

namespace talvo {

// The two pasted codes, each "<prefix>.<base64url JSON>.<16 hex check
// digits>": the node code ("QTX2") describes a proxy node, the user code
// ("QTU2") carries the user's credentials and the exit address the node must
// show. Everything here is a pure function that throws AccessCodeException.
namespace AccessCode {

inline constexpr std::string_view nodePrefix = "QTX2";
inline constexpr std::string_view userPrefix = "QTU2";

// Decodes both codes, checks that they belong together and returns the
// validated profile. When several things are wrong, the first check in a
// fixed order decides the case: both codes are decoded before either schema
// is looked at.
AccessProfile resolve(std::string_view nodeCode, std::string_view userCode);

// The code for a JSON object. The prefix is written as given (its upper-case
// form must be one of the two); the JSON bytes are encoded as they are.
std::string encode(std::string_view prefix, BytesView json);

}  // namespace AccessCode

// A decoded payload: every member under its lower-cased key.
using AccessCodePayload = JsonValue::Object;

// The payload of one code, checked against its expected upper-case prefix.
AccessCodePayload decodeAccessCode(std::string_view code, std::string_view prefix);

// A member read as text: a string as it stands, null as empty text, a
// boolean as "true" or "false", a number as its digits. An absent optional
// member is empty text; an absent required one, an array or an object is
// invalidPayload.
std::string payloadString(const AccessCodePayload& payload, std::string_view key, bool optional);

// The server port from the member found under "server_port" (null when there
// is none): decimal or "0x" hexadecimal text, or a number rounded half to
// even, in 1 to 65535. Anything else is invalidPort.
int payloadPort(const JsonValue* value);

// Whether the text is 1 to maxLength bytes (and at least minLength), starts
// with an ASCII letter or digit and holds nothing but ASCII letters, digits
// and the bytes of `extra`.
bool isIdentifier(std::string_view text, std::size_t minLength, std::size_t maxLength, std::string_view extra);

}  // namespace talvo
