#pragma once

#include <optional>
#include <string>

#include "core/Bytes.hpp"

namespace talvo {

// What the runtime remembers of an apply whose restart the user cancelled at
// the administrator prompt: the "config.json" bytes from before that apply
// and the identity of the proxy core that was serving 127.0.0.1:7890 then.
// The rollback that follows leaves the daemon alone (no second prompt) only
// while both still match, since then the running core never saw the
// candidate.
struct CancelledNativeActivation {
    Bytes configuration;
    std::string listener;

    friend bool operator==(const CancelledNativeActivation&, const CancelledNativeActivation&) = default;

    // The memory of one cancelled restart, or none when the previous
    // configuration or a listener identity is missing: without both there
    // is nothing the rollback could safely leave running.
    static std::optional<CancelledNativeActivation> made(const std::optional<Bytes>& configuration,
                                                         const std::optional<std::string>& listener);
};

}  // namespace talvo
