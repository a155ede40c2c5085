/*
 * Creates, parses and prints UUIDs held as raw octets. random draws the octets from OpenSSL's
 * RAND_bytes and stamps the version 4 and variant bits. parse reads the hyphenated 8-4-4-4-12 hex
 * form in either letter case, and text writes it back in upper case.
 */
#include "core/Uuid.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace talvo {
namespace {

// Offsets of the hyphens in the text form.
constexpr bool isHyphenPosition(std::size_t index) noexcept {
    return index == 8 || index == 13 || index == 18 || index == 23;
}

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

Uuid Uuid::random() {
    Octets octets{};
    if (RAND_bytes(octets.data(), int(octets.size())) != 1) {
        throw std::runtime_error("random bytes unavailable");
    }
    octets[6] = std::uint8_t((octets[6] & 0x0f) | 0x40);  // version 4
    octets[8] = std::uint8_t((octets[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return Uuid(octets);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    Octets octets{};
    std::size_t nibble = 0;
    // Hex digits fill the octets a nibble at a time: even nibbles go to the high half and odd
    // nibbles to the low half. The 32 digits therefore fill octets 0 to 15.
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (isHyphenPosition(index)) {
            if (text[index] != '-') {
                return std::nullopt;
            }
            continue;
        }
        const int value = hexValue(text[index]);
        if (value < 0) {
            return std::nullopt;
        }
        octets[nibble / 2] = std::uint8_t(octets[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
        ++nibble;
    }
    return Uuid(octets);
}

std::string Uuid::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t index = 0; index < octets_.size(); ++index) {
        // Hyphens before octets 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups that parse
        // expects.
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            out.push_back('-');
        }
        out.push_back(digits[octets_[index] >> 4]);
        out.push_back(digits[octets_[index] & 0x0f]);
    }
    return out;
}

}  // namespace talvo
