#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "core/PendingSystemRoutingError.hpp"

namespace talvo::test {

// The routing error an action throws, or none when it returns (a different
// exception fails the test).
template <typename Action>
std::optional<SystemRoutingError> routingErrorOf(Action&& action) {
    try {
        std::forward<Action>(action)();
    } catch (const SystemRoutingException& error) {
        return error.error();
    }
    return std::nullopt;
}

}  // namespace talvo::test
