#pragma once

#include <optional>
#include <ostream>

#include "core/LifecycleError.hpp"

namespace talvo {

// Shows a LifecycleError by its case name in test failures.
inline void PrintTo(LifecycleError error, std::ostream* out) {
    *out << name(error);
}

namespace test {

// The LifecycleError case `action` throws, or none when it returns. Any
// other exception passes on, so the test reports it.
template <typename Action>
std::optional<LifecycleError> lifecycleErrorOf(Action&& action) {
    try {
        action();
    } catch (const LifecycleFailure& failure) {
        return failure.error();
    }
    return std::nullopt;
}

}  // namespace test
}  // namespace talvo
