#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

// Raw bytes as they travel through files, keychain items and the network.
// Text is UTF-8 in std::string; bytes are kept apart so the two are never
// confused at an interface.
using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

inline Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

inline std::string textOf(BytesView bytes) {
    return std::string(bytes.begin(), bytes.end());
}

inline BytesView viewOf(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace talvo
