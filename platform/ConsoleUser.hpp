#pragma once

#include <sys/types.h>

#include "platform/ServiceManager.hpp"

// The user logged in at the console, as the routing helper asks for it. The
// system answers 0 when no one is logged in or the answer cannot be had, and
// so does every implementation here: callers treat 0 as "no console user".
namespace talvo {

class ConsoleUser {
public:
    virtual ~ConsoleUser() = default;
    virtual uid_t uid() noexcept = 0;
};

// Asks the stand-in service manager, which knows the sandbox's console user.
class LaunchdConsoleUser final : public ConsoleUser {
public:
    explicit LaunchdConsoleUser(ServiceManagerChannel channel = ServiceManagerChannel());
    uid_t uid() noexcept override;

private:
    const ServiceManagerChannel channel_;
};

}  // namespace talvo
