#pragma once

#include <optional>
#include <string>

#include "TalvoMac/base/UserFacingError.hpp"

namespace talvo::test {

// The sentence of the UserFacingError `action` throws, or none when it
// returns. Any other exception passes on, so the test reports it.
template <typename Action>
std::optional<std::string> sentenceOf(Action&& action) {
    try {
        action();
    } catch (const UserFacingError& error) {
        return error.message();
    }
    return std::nullopt;
}

}  // namespace talvo::test
