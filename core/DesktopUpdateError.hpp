#pragma once

#include <exception>
#include <string_view>

namespace talvo {

// The failures of the signed-response check and the update feed. They carry
// no sentence: the update and account windows choose the words they show.
enum class DesktopUpdateError {
    invalidResponse,
    invalidTrust,
    signatureFailed,
    stale,
    invalidRelease,
};

// The failures of the installer download, without sentences for the same
// reason.
enum class DesktopUpdateDownloadError {
    invalidOffer,
    invalidPath,
    invalidResponse,
    verificationFailed,
};

// The case name as written in the enumeration ("invalidResponse").
std::string_view name(DesktopUpdateError error) noexcept;
std::string_view name(DesktopUpdateDownloadError error) noexcept;

// The exceptions that carry the cases. what() is the case name, for
// developers only: these errors have no sentence of their own.
class DesktopUpdateFailure : public std::exception {
public:
    explicit DesktopUpdateFailure(DesktopUpdateError error) noexcept : error_(error) {}
    DesktopUpdateError error() const noexcept { return error_; }
    const char* what() const noexcept override;

private:
    DesktopUpdateError error_;
};

class DesktopUpdateDownloadFailure : public std::exception {
public:
    explicit DesktopUpdateDownloadFailure(DesktopUpdateDownloadError error) noexcept : error_(error) {}
    DesktopUpdateDownloadError error() const noexcept { return error_; }
    const char* what() const noexcept override;

private:
    DesktopUpdateDownloadError error_;
};

}  // namespace talvo
