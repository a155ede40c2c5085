#pragma once

#include <string>

#include "core/Bytes.hpp"

namespace talvo {

// Bytes that should be UTF-8 (another program's output, a path from the
// system) as valid UTF-8 text: each ill-formed sequence becomes one U+FFFD
// per maximal subpart, as the platform's own decoder does, so the text can be
// trimmed and compared without ever failing.
std::string decodeUtf8Lossy(BytesView bytes);

}  // namespace talvo
