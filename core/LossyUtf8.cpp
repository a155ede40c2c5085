#include "core/LossyUtf8.hpp"

#include <cstdint>

namespace talvo {
namespace {

constexpr const char* replacement = "\xEF\xBF\xBD";

// How many continuation bytes a lead byte needs and the range its first
// continuation byte must lie in (narrower after E0, ED, F0 and F4, which
// excludes overlong forms, surrogates and values above U+10FFFF).
struct Lead {
    std::size_t continuations = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
};

bool leadOf(std::uint8_t byte, Lead& lead) {
    if (byte >= 0xC2 && byte <= 0xDF) {
        lead = {1};
    } else if (byte == 0xE0) {
        lead = {2, 0xA0};
    } else if (byte == 0xED) {
        lead = {2, 0x80, 0x9F};
    } else if (byte >= 0xE1 && byte <= 0xEF) {
        lead = {2};
    } else if (byte == 0xF0) {
        lead = {3, 0x90};
    } else if (byte >= 0xF1 && byte <= 0xF3) {
        lead = {3};
    } else if (byte == 0xF4) {
        lead = {3, 0x80, 0x8F};
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::string decodeUtf8Lossy(BytesView bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t index = 0;
    while (index < bytes.size()) {
        const std::uint8_t byte = bytes[index];
        if (byte < 0x80) {
            text.push_back(char(byte));
            ++index;
            continue;
        }
        Lead lead;
        if (!leadOf(byte, lead)) {
            text += replacement;
            ++index;
            continue;
        }
        std::size_t next = index + 1;
        std::size_t taken = 0;
        while (taken < lead.continuations && next < bytes.size()) {
            const std::uint8_t low = taken == 0 ? lead.low : 0x80;
            const std::uint8_t high = taken == 0 ? lead.high : 0xBF;
            if (bytes[next] < low || bytes[next] > high) {
                break;
            }
            ++taken;
            ++next;
        }
        if (taken == lead.continuations) {
            text.append(reinterpret_cast<const char*>(bytes.data() + index), next - index);
        } else {
            // The byte that broke the sequence starts the next one.
            text += replacement;
        }
        index = next;
    }
    return text;
}

}  // namespace talvo
