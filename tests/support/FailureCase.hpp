#pragma once

#include <optional>
#include <utility>

namespace talvo::test {

// The case that `action` threw as a `Failure` (one of the CaseFailure
// exceptions), or none when it returned. Any other exception passes on, so a
// failure of the wrong kind shows in the test.
template <class Failure, class Action>
auto failureCase(Action&& action) -> std::optional<decltype(std::declval<const Failure&>().error())> {
    try {
        std::forward<Action>(action)();
    } catch (const Failure& failure) {
        return failure.error();
    }
    return std::nullopt;
}

}  // namespace talvo::test
