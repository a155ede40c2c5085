#pragma once

#include <string_view>

#include "core/CaseFailure.hpp"

namespace talvo {

// The errors of gated operations: configuration changes, their recovery and
// the background actions the desktop app runs inside them. Each case has one
// fixed sentence that says what stayed as it was.
enum class LifecycleError {
    busy,
    cancelled,
    invalidOperation,
    invalidRequest,
    journalUnavailable,
    recoveryRequired,
    configurationFailed,
    configurationRollbackFailed,
};

// The sentence shown to the user for the case.
std::string_view sentence(LifecycleError error) noexcept;

// The case name as written in the enumeration, for diagnostics in tests.
std::string_view name(LifecycleError error) noexcept;

// The exception that carries a LifecycleError; what() is its sentence.
using LifecycleFailure = CaseFailure<LifecycleError, sentence>;

}  // namespace talvo
