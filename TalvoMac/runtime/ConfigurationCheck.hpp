#pragma once

#include <stop_token>
#include <string_view>

#include "TalvoMac/base/PrivateFiles.hpp"
#include "TalvoMac/runtime/CoreBinary.hpp"
#include "core/Bytes.hpp"

namespace talvo {

// The private file the proxy core checks a candidate in.
inline constexpr std::string_view configurationCheckFile = "check.json";

// The proxy core's own verdict on a candidate configuration: the core is
// verified first (its errors pass on), the bytes are written to the private
// file "check.json", and the core runs "check -c <that path>" with 15
// seconds. A refusal: UserFacingError "连接配置未通过安全检查。请核对两个接入码，或联系服务方。";
// the runner's failures (timeout, cancellation through `stop`) pass on.
// Once the core has been started, "check.json" is removed whatever the
// outcome; a failure before leaves the directory as it was.
void checkConfiguration(BytesView candidate, const PrivateFiles& files, const CoreBinary& core,
                        std::stop_token stop = {});

}  // namespace talvo
