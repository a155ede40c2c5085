/*
 * Builds the memory of a cancelled restart by copying the previous configuration and listener
 * identity, or gives none if either is missing or the identity is empty.
 */
#include "TalvoMac/runtime/CancelledNativeActivation.hpp"

namespace talvo {

std::optional<CancelledNativeActivation> CancelledNativeActivation::made(const std::optional<Bytes>& configuration,
                                                                         const std::optional<std::string>& listener) {
    if (!configuration || !listener || listener->empty()) {
        return std::nullopt;
    }
    return CancelledNativeActivation{*configuration, *listener};
}

}  // namespace talvo
