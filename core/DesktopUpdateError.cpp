#include "core/DesktopUpdateError.hpp"

namespace talvo {

// Each name is a NUL-terminated literal, so what() can hand out its data.
std::string_view caseName(DesktopUpdateError error) noexcept {
    switch (error) {
    case DesktopUpdateError::invalidResponse: return "DesktopUpdateError.invalidResponse";
    case DesktopUpdateError::invalidTrust: return "DesktopUpdateError.invalidTrust";
    case DesktopUpdateError::signatureFailed: return "DesktopUpdateError.signatureFailed";
    case DesktopUpdateError::stale: return "DesktopUpdateError.stale";
    case DesktopUpdateError::invalidRelease: return "DesktopUpdateError.invalidRelease";
    }
    return "DesktopUpdateError";
}

std::string_view caseName(DesktopUpdateDownloadError error) noexcept {
    switch (error) {
    case DesktopUpdateDownloadError::invalidOffer: return "DesktopUpdateDownloadError.invalidOffer";
    case DesktopUpdateDownloadError::invalidPath: return "DesktopUpdateDownloadError.invalidPath";
    case DesktopUpdateDownloadError::invalidResponse: return "DesktopUpdateDownloadError.invalidResponse";
    case DesktopUpdateDownloadError::verificationFailed: return "DesktopUpdateDownloadError.verificationFailed";
    }
    return "DesktopUpdateDownloadError";
}

const char* DesktopUpdateFailure::what() const noexcept { return caseName(error_).data(); }

const char* DesktopUpdateDownloadFailure::what() const noexcept { return caseName(error_).data(); }

}  // namespace talvo
