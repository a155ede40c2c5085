#pragma once

#include <optional>
#include <utility>

#include "core/SystemRoutingError.hpp"
#include "tests/support/FailureCase.hpp"

namespace talvo::test {

// The SystemRoutingError case `action` throws, or none when it returns.
template <typename Action>
std::optional<SystemRoutingError> systemRoutingErrorOf(Action&& action) {
    return failureCase<SystemRoutingException>(std::forward<Action>(action));
}

}  // namespace talvo::test
