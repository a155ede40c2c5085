#pragma once

#include <string_view>

#include "core/CaseFailure.hpp"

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
using DesktopUpdateFailure = CaseFailure<DesktopUpdateError, name>;
using DesktopUpdateDownloadFailure = CaseFailure<DesktopUpdateDownloadError, name>;

}  // namespace talvo
