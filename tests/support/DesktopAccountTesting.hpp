#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "core/DesktopAccountCredential.hpp"
#include "core/DesktopAccountError.hpp"
#include "tests/support/FailureCase.hpp"

namespace talvo {

inline void PrintTo(DesktopAccountError error, std::ostream* out) { *out << name(error); }

namespace test {

inline std::optional<DesktopAccountError> accountErrorOf(const std::function<void()>& action) {
    return failureCase<DesktopAccountFailure>(action);
}

// A device token of the build's prefix followed by `length` allowed
// characters.
inline std::string testToken(std::size_t length = 43, char fill = 'a') {
    return std::string(DesktopAccount::tokenPrefix()) + std::string(length, fill);
}

}  // namespace test
}  // namespace talvo
