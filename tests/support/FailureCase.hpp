#pragma once

#include <functional>
#include <optional>
#include <utility>

namespace talvo::test {

// The case the action's failure carried, or none when it threw nothing.
// Any other exception passes through, so a wrong kind of failure shows.
template <class Failure>
auto failureCase(const std::function<void()>& action) -> std::optional<decltype(std::declval<Failure>().error())> {
    try {
        action();
    } catch (const Failure& failure) {
        return failure.error();
    }
    return std::nullopt;
}

}  // namespace talvo::test
