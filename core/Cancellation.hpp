#pragma once

#include <exception>
#include <stop_token>

namespace talvo {

// Thrown when the user cancelled the operation a wait belongs to. It is not
// an error case of any subsystem: callers tell it apart from failures.
class TaskCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "task cancelled"; }
};

inline void throwIfCancelled(const std::stop_token& token) {
    if (token.stop_requested()) {
        throw TaskCancelled();
    }
}

}  // namespace talvo
