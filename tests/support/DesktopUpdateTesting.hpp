#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <utility>

#include "core/DesktopUpdateError.hpp"
#include "platform/HttpsClient.hpp"

namespace talvo {

// Show the update and transport errors by their case names in test failures.
inline void PrintTo(DesktopUpdateError error, std::ostream* out) { *out << name(error); }
inline void PrintTo(DesktopUpdateDownloadError error, std::ostream* out) { *out << name(error); }
inline void PrintTo(HttpsError error, std::ostream* out) { *out << name(error); }

namespace test {

// The case that `action`'s Failure carried, or none when it returned. Any
// other exception passes on, so a failure of the wrong kind shows.
template <class Failure>
auto failureCase(const std::function<void()>& action) -> std::optional<decltype(std::declval<Failure>().error())> {
    try {
        action();
    } catch (const Failure& failure) {
        return failure.error();
    }
    return std::nullopt;
}

inline std::optional<DesktopUpdateError> updateErrorOf(const std::function<void()>& action) {
    return failureCase<DesktopUpdateFailure>(action);
}

inline std::optional<DesktopUpdateDownloadError> downloadErrorOf(const std::function<void()>& action) {
    return failureCase<DesktopUpdateDownloadFailure>(action);
}

inline std::optional<HttpsError> transportErrorOf(const std::function<void()>& action) {
    return failureCase<HttpsFailure>(action);
}

}  // namespace test
}  // namespace talvo
