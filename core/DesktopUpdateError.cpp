/*
 * Maps each case of the two update error enumerations to its enumerator's name, the text that the
 * failures' what() reports.
 */
#include "core/DesktopUpdateError.hpp"

namespace talvo {

// Each name is a NUL-terminated literal, so what() can hand out its data.
std::string_view name(DesktopUpdateError error) noexcept {
    // A value outside the listed enumerators, such as one made by a cast, falls through to
    // "unknown".
    switch (error) {
        case DesktopUpdateError::invalidResponse:
            return "invalidResponse";
        case DesktopUpdateError::invalidTrust:
            return "invalidTrust";
        case DesktopUpdateError::signatureFailed:
            return "signatureFailed";
        case DesktopUpdateError::stale:
            return "stale";
        case DesktopUpdateError::invalidRelease:
            return "invalidRelease";
    }
    return "unknown";
}

// Same mapping for the download cases, with the same "unknown" fallback.
std::string_view name(DesktopUpdateDownloadError error) noexcept {
    switch (error) {
        case DesktopUpdateDownloadError::invalidOffer:
            return "invalidOffer";
        case DesktopUpdateDownloadError::invalidPath:
            return "invalidPath";
        case DesktopUpdateDownloadError::invalidResponse:
            return "invalidResponse";
        case DesktopUpdateDownloadError::verificationFailed:
            return "verificationFailed";
    }
    return "unknown";
}

}  // namespace talvo
