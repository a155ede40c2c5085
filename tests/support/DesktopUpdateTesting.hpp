/*
 * Test helpers for desktop updates: gtest prints update, download and transport errors by case
 * name, and each …ErrorOf helper runs an action and returns the case of its matching failure
 * exception, or none when it returns.
 */
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <utility>

#include "core/DesktopUpdateError.hpp"
#include "core/HttpsClient.hpp"
#include "tests/support/FailureCase.hpp"

namespace talvo {

// Show the update and transport errors by their case names in test failures.
inline void PrintTo(DesktopUpdateError error, std::ostream* out) { *out << name(error); }
inline void PrintTo(DesktopUpdateDownloadError error, std::ostream* out) { *out << name(error); }
inline void PrintTo(HttpsError error, std::ostream* out) { *out << name(error); }

namespace test {

// Only a DesktopUpdateFailure is caught; a download or transport failure passes through and fails
// the test.
inline std::optional<DesktopUpdateError> updateErrorOf(const std::function<void()>& action) {
    return failureCase<DesktopUpdateFailure>(action);
}

// Only a DesktopUpdateDownloadFailure is caught; any other exception passes through.
inline std::optional<DesktopUpdateDownloadError> downloadErrorOf(const std::function<void()>& action) {
    return failureCase<DesktopUpdateDownloadFailure>(action);
}

// Only an HttpsFailure is caught; any other exception passes through.
inline std::optional<HttpsError> transportErrorOf(const std::function<void()>& action) {
    return failureCase<HttpsFailure>(action);
}

}  // namespace test
}  // namespace talvo
