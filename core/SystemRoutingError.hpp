#pragma once

#include <stdexcept>
#include <string_view>

namespace talvo {

// The one error of the routing model, the software rules file, the routing
// store and its request protocol, the routing helper and its client, and of
// the code-signing identity checks. Each case carries one fixed sentence and
// nothing else; equality and hashing are the case's.
enum class SystemRoutingError {
    application,
    policy,
    ownership,
    signature,
    recovery,
    networkConflict,
    unavailable,
};

// The case's sentence, whole and unchanged, as the user sees it.
std::string_view errorDescription(SystemRoutingError error) noexcept;

// Thrown for a SystemRoutingError case; what() is the case's sentence.
class SystemRoutingException : public std::runtime_error {
public:
    explicit SystemRoutingException(SystemRoutingError error);

    SystemRoutingError error() const noexcept { return error_; }

private:
    SystemRoutingError error_;
};

}  // namespace talvo
