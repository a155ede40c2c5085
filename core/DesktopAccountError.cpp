#include "core/DesktopAccountError.hpp"

namespace talvo {

// Each name is a NUL-terminated literal, so what() can hand out its data.
std::string_view name(DesktopAccountError error) noexcept {
    switch (error) {
        case DesktopAccountError::http:
            return "http";
        case DesktopAccountError::invalidResponse:
            return "invalidResponse";
        case DesktopAccountError::invalidCredential:
            return "invalidCredential";
        case DesktopAccountError::identityChanged:
            return "identityChanged";
        case DesktopAccountError::stale:
            return "stale";
    }
    return "unknown";
}

}  // namespace talvo
