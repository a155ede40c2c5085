#pragma once

#include <sys/types.h>

#include <string>

namespace talvo::e2e {

// An Xvfb X server on display `:number` inside the sandbox's namespaces,
// where only the test's own processes reach it; it ends with the object.
class VirtualDisplay {
public:
    explicit VirtualDisplay(std::string number);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Whether the server's socket showed within 20 seconds.
    bool up() const noexcept { return up_; }
    const std::string& number() const noexcept { return number_; }

private:
    const std::string number_;
    pid_t server_ = -1;
    bool up_ = false;
};

}  // namespace talvo::e2e
