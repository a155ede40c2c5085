#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/AccessCodeError.hpp"

namespace talvo::test {

// The AccessCodeError case `action` throws, or none when it returns; the
// exception's text must be the case's sentence. Any other exception passes
// on, so the test reports it.
template <typename Action>
std::optional<AccessCodeError> accessCodeErrorOf(Action&& action) {
    try {
        action();
    } catch (const AccessCodeException& failure) {
        EXPECT_EQ(std::string(failure.what()), sentence(failure.error()));
        return failure.error();
    }
    return std::nullopt;
}

}  // namespace talvo::test
