#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/SystemRoutingError.hpp"

namespace talvo::test {

// The SystemRoutingError case `action` throws, or none when it returns; the
// exception's text must be the case's sentence. Any other exception passes
// on, so the test reports it.
template <typename Action>
std::optional<SystemRoutingError> systemRoutingErrorOf(Action&& action) {
    try {
        action();
    } catch (const SystemRoutingException& failure) {
        EXPECT_EQ(std::string(failure.what()), sentence(failure.error()));
        return failure.error();
    }
    return std::nullopt;
}

}  // namespace talvo::test
