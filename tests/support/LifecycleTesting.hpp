#pragma once

#include <optional>
#include <ostream>
#include <utility>

#include "core/LifecycleError.hpp"
#include "tests/support/FailureCase.hpp"

namespace talvo {

// Shows a LifecycleError by its case name in test failures.
inline void PrintTo(LifecycleError error, std::ostream* out) {
    *out << name(error);
}

namespace test {

// The LifecycleError case `action` throws, or none when it returns.
template <typename Action>
std::optional<LifecycleError> lifecycleErrorOf(Action&& action) {
    return failureCase<LifecycleFailure>(std::forward<Action>(action));
}

}  // namespace test
}  // namespace talvo
