#pragma once

#include <sys/types.h>

#include <string>

namespace talvo::e2e {

// An Xvfb X server inside the sandbox's namespaces, where only the test's own
// processes reach it. Xvfb picks a free display number itself; the server
// ends, and is reaped, with the object.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Whether the server said its number within 20 seconds.
    bool up() const noexcept { return !number_.empty(); }
    // "N", or empty when the server did not start.
    const std::string& number() const noexcept { return number_; }
    // ":N", or empty when the server did not start.
    std::string name() const { return number_.empty() ? std::string() : ":" + number_; }

private:
    pid_t server_ = -1;
    std::string number_;
};

}  // namespace talvo::e2e
