#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/Bytes.hpp"

namespace talvo::standin {

// The device authorization codes the service's stand-in issues: the build's
// token prefix, a random number and a keyed digest of it. The service knows
// its own codes by the digest alone, so a code issued outside the sandbox
// (build/standins/bin/issue-device-code) is good in any run of the same build
// tree, and nobody without the key can make one.
class DeviceCodes {
public:
    // The key is derived from the bytes of the service's signing key file.
    explicit DeviceCodes(BytesView signingKeyFile);

    // A new code in the device token form.
    std::string issue() const;
    // The number behind one of this key's codes, or nothing for any other
    // text.
    std::optional<std::string> numberOf(std::string_view code) const;

private:
    std::string digestOf(std::string_view number) const;

    Bytes key_;
};

}  // namespace talvo::standin
