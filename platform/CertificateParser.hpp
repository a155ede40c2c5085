#pragma once

#include "core/Bytes.hpp"

namespace talvo {

// The platform's X.509 parser: whether the bytes are exactly one DER
// certificate that parses completely, with nothing after it. The parsed
// certificate is not kept.
bool parsesAsCertificate(BytesView der) noexcept;

}  // namespace talvo
