#include "core/Uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace talvo {
namespace {

constexpr std::size_t textLength = 36;

bool isHyphenPosition(std::size_t i) noexcept { return i == 8 || i == 13 || i == 18 || i == 23; }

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
    std::size_t filled = 0;
    while (filled < octets.size()) {
        const ssize_t count = ::getrandom(octets.data() + filled, octets.size() - filled, 0);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += std::size_t(count);
    }
    octets[6] = std::uint8_t((octets[6] & 0x0F) | 0x40);  // version 4
    octets[8] = std::uint8_t((octets[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(octets);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != textLength) {
        return std::nullopt;
    }
    Octets octets{};
    std::size_t octet = 0;
    for (std::size_t i = 0; i < textLength;) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') {
                return std::nullopt;
            }
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        octets[octet++] = std::uint8_t(high << 4 | low);
        i += 2;
    }
    return Uuid(octets);
}

std::string Uuid::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(textLength);
    for (std::size_t i = 0; i < octets_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out += '-';
        }
        out += digits[octets_[i] >> 4];
        out += digits[octets_[i] & 0xF];
    }
    return out;
}

}  // namespace talvo
