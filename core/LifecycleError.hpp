#pragma once

#include <exception>
#include <string_view>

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
class LifecycleFailure : public std::exception {
public:
    explicit LifecycleFailure(LifecycleError error) noexcept : error_(error) {}

    LifecycleError error() const noexcept { return error_; }
    const char* what() const noexcept override;

private:
    LifecycleError error_;
};

}  // namespace talvo
