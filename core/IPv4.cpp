/*
 * Turns an IPv4 address written in the inet_aton forms into a dotted quad. parsePart reads one
 * part in the base its prefix selects. canonicalIPv4 splits the text on dots, packs the leading
 * parts into the high bytes, and lets the last part fill the remaining bits.
 */
#include "core/IPv4.hpp"

#include <cstdint>
#include <vector>

namespace talvo {
namespace {

std::optional<std::uint64_t> parsePart(std::string_view part) {
    unsigned base = 10;
    std::string_view digits = part;
    // The prefix picks the base: "0x1F" is hexadecimal 31 and "017" is octal 15, while a lone "0"
    // stays decimal zero.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        digits = part.substr(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        digits = part.substr(1);
    }
    // This refuses an empty part, such as one from "1..2" or a trailing dot, and a bare "0x".
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = unsigned(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = unsigned(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = unsigned(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // A digit at or above the base, such as '8' in octal, is refused, and the bound keeps
        // value*base+digit within 64 bits.
        if (digit >= base || value > (UINT64_MAX - digit) / base) {
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return value;
}

}  // namespace

std::optional<std::string> canonicalIPv4(std::string_view text) {
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t stop = text.find('.', start);
        const std::string_view piece = text.substr(start, stop == std::string_view::npos ? text.npos : stop - start);
        const auto value = parsePart(piece);
        // The count is checked before pushing, so a fifth part is refused.
        if (!value || parts.size() == 4) {
            return std::nullopt;
        }
        parts.push_back(*value);
        if (stop == std::string_view::npos) {
            break;
        }
        start = stop + 1;
    }

    std::uint32_t address = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] > 255) {
            return std::nullopt;
        }
        address |= std::uint32_t(parts[i]) << (24 - 8 * i);
    }
    // The last part gets the bits left over. For "10.1", 10 is the top byte and 1 fills 24 bits,
    // giving 10.0.0.1. The single part "3232235777" fills all 32 bits, giving 192.168.1.1.
    const unsigned lastBits = 32 - 8 * unsigned(parts.size() - 1);
    if (parts.back() >= (std::uint64_t(1) << lastBits)) {
        return std::nullopt;
    }
    address |= std::uint32_t(parts.back());

    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace talvo
