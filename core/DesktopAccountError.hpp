#pragma once

#include <exception>
#include <string_view>

namespace talvo {

// The failures of the account status client and of the device credential.
// They carry no sentence: the account window chooses the words it shows.
enum class DesktopAccountError {
    // The service answered with a status code the request does not accept;
    // the failure carries that code.
    http,
    invalidResponse,
    invalidCredential,
    identityChanged,
    stale,
};

// The case name as written in the enumeration ("invalidResponse").
std::string_view name(DesktopAccountError error) noexcept;

// The exception that carries a case and, for `http`, the status code (zero
// for every other case). what() is the case name, for developers only.
class DesktopAccountFailure : public std::exception {
public:
    explicit DesktopAccountFailure(DesktopAccountError error, int status = 0) noexcept
        : error_(error), status_(status) {}

    DesktopAccountError error() const noexcept { return error_; }
    int status() const noexcept { return status_; }
    const char* what() const noexcept override { return name(error_).data(); }

private:
    DesktopAccountError error_;
    int status_;
};

}  // namespace talvo
