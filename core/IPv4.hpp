#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// An IPv4 address in the classic inet_aton forms (one to four parts, each
// decimal, "0x" hexadecimal or leading-zero octal) as the canonical dotted
// quad, or none. Expected and observed exit addresses are compared and shown
// in this form. The text is not trimmed.
std::optional<std::string> canonicalIPv4(std::string_view text);

}  // namespace talvo
