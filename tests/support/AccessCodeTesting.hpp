#pragma once

#include <optional>
#include <utility>

#include "core/AccessCodeError.hpp"
#include "tests/support/FailureCase.hpp"

namespace talvo::test {

// The AccessCodeError case `action` throws, or none when it returns.
template <typename Action>
std::optional<AccessCodeError> accessCodeErrorOf(Action&& action) {
    return failureCase<AccessCodeException>(std::forward<Action>(action));
}

}  // namespace talvo::test
