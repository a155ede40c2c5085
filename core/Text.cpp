/*
 * Implements the UTF-8 and base64 helpers, with no tables beyond the two base64 alphabets.
 * decodeOne is the one strict UTF-8 decoder that isValidUtf8, decodeUtf8 and trimWhitespace build
 * on, so all three accept and reject the same byte sequences. lastScalarStart lets trimWhitespace
 * walk back from the end. encodeWith and decodeWith do the bit packing for both base64 variants.
 * base64Decode strips at most two '=' and checks the length before handing the body to decodeWith.
 */
#include "core/Text.hpp"

#include <array>
#include <cstdint>

namespace talvo {
namespace {

// Decodes one scalar at `at`; returns its length, or 0 when the bytes there
// are not well-formed UTF-8 (overlongs, surrogates and values past U+10FFFF
// included).
std::size_t decodeOne(std::string_view text, std::size_t at, char32_t& scalar) noexcept {
    // The lambda widens each char to an unsigned byte, so the mask tests below never see
    // sign-extended negative values.
    const auto byte = [&](std::size_t i) { return std::uint8_t(text[i]); };
    const std::uint8_t lead = byte(at);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        scalar = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        // Each branch keeps the payload bits of the lead and the smallest value that needs this
        // length. For C3 A9: lead C3 gives length 2, value 3 and minimum 0x80. The loop then makes
        // (3 << 6) | 0x29 = 0xE9, which is at least 0x80, so 2 is returned.
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        // Continuation bytes 0x80 to 0xBF and leads 0xF8 and above fail every mask and end up
        // here.
        return 0;
    }
    // A sequence cut off by the end of the text is refused before any byte past the end is read.
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byte(at + i);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (next & 0x3F);
    }
    // An overlong form such as C0 80 decodes to 0, below its minimum of 0x80. Leads F5 to F7 pass
    // the four-byte mask but give values above 0x10FFFF.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    scalar = value;
    return length;
}

// Decodes the scalar that ends just before `end` in valid UTF-8.
std::size_t lastScalarStart(std::string_view text, std::size_t end) noexcept {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte. The caller passes end > 0,
    // since end - 1 would wrap at zero.
    std::size_t start = end - 1;
    while (start > 0 && (std::uint8_t(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    return start;
}

constexpr std::string_view standardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encodeWith(BytesView bytes, std::string_view alphabet, bool pad) {
    std::string out;
    // Every started group of three bytes becomes four characters: 5 bytes reserve (7 / 3) * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    // One leftover byte gives two characters and two '='. Two leftover bytes give three characters
    // and one '='. The unpadded url form simply stops there.
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t group = std::uint32_t(bytes[i]) << 16;
        if (rest == 2) {
            group |= std::uint32_t(bytes[i + 1]) << 8;
        }
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        if (rest == 2) {
            out += alphabet[(group >> 6) & 63];
        }
        if (pad) {
            out.append(3 - rest, '=');
        }
    }
    return out;
}

// Decodes unpadded text whose length is not 1 modulo 4, over one alphabet.
std::optional<Bytes> decodeWith(std::string_view text, std::string_view alphabet) {
    // A length of 1 modulo 4 leaves six bits, too few for a byte, so no encoder can have produced
    // it.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    // In this reverse lookup every byte outside the alphabet maps to -1, and '=' is outside both
    // alphabets.
    std::array<int, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        values[std::uint8_t(alphabet[i])] = int(i);
    }
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (const char c : text) {
        const int value = values[std::uint8_t(c)];
        if (value < 0) {
            return std::nullopt;
        }
        // Each character adds six bits, and once eight are held the top byte is emitted. Four
        // characters give 24 bits and three bytes. Two characters give 12 bits: one byte, with
        // four leftover bits dropped. Unsigned shifting discards the older high bits, which have
        // already been emitted.
        accumulator = (accumulator << 6) | std::uint32_t(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(std::uint8_t(accumulator >> bits));
        }
    }
    return out;
}

}  // namespace

bool isValidUtf8(std::string_view text) noexcept {
    char32_t scalar = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = decodeOne(text, at, scalar);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::optional<std::u32string> decodeUtf8(std::string_view text) {
    std::u32string scalars;
    // One scalar per byte is an upper bound, since every scalar takes at least one byte.
    scalars.reserve(text.size());
    char32_t scalar = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = decodeOne(text, at, scalar);
        if (length == 0) {
            return std::nullopt;
        }
        scalars.push_back(scalar);
        at += length;
    }
    return scalars;
}

void appendUtf8(std::string& out, char32_t scalar) {
    if (scalar < 0x80) {
        out += char(scalar);
    } else if (scalar < 0x800) {
        // The branch is chosen by magnitude. U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
        out += char(0xC0 | (scalar >> 6));
        out += char(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        out += char(0xE0 | (scalar >> 12));
        out += char(0x80 | ((scalar >> 6) & 0x3F));
        out += char(0x80 | (scalar & 0x3F));
    } else {
        out += char(0xF0 | (scalar >> 18));
        out += char(0x80 | ((scalar >> 12) & 0x3F));
        out += char(0x80 | ((scalar >> 6) & 0x3F));
        out += char(0x80 | (scalar & 0x3F));
    }
}

std::string encodeUtf8(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (const char32_t scalar : scalars) {
        appendUtf8(out, scalar);
    }
    return out;
}

std::size_t utf16Length(std::string_view text) noexcept {
    std::size_t units = 0;
    for (const char c : text) {
        const std::uint8_t byte = std::uint8_t(c);
        // Only lead bytes are counted. A four-byte lead (0xF0 and above) marks a scalar above
        // U+FFFF, which takes a surrogate pair.
        if ((byte & 0xC0) != 0x80) {
            units += (byte >= 0xF0) ? 2 : 1;
        }
    }
    return units;
}

bool isUnicodeWhitespace(char32_t scalar) noexcept {
    return (scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x20 || scalar == 0x85 || scalar == 0xA0 ||
           scalar == 0x1680 || (scalar >= 0x2000 && scalar <= 0x200A) || scalar == 0x2028 || scalar == 0x2029 ||
           scalar == 0x202F || scalar == 0x205F || scalar == 0x3000;
}

std::string_view trimWhitespace(std::string_view text) noexcept {
    std::size_t begin = 0;
    char32_t scalar = 0;
    while (begin < text.size()) {
        const std::size_t length = decodeOne(text, begin, scalar);
        // Stops at the first non-white scalar, and also at bytes that decodeOne refuses.
        if (length == 0 || !isUnicodeWhitespace(scalar)) {
            break;
        }
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = lastScalarStart(text, end);
        // The scalar found by walking back must decode to exactly the bytes up to `end`. Otherwise
        // the tail is not one whole well-formed scalar, and trimming stops.
        if (decodeOne(text, start, scalar) != end - start || !isUnicodeWhitespace(scalar)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string asciiLowercase(std::string_view text) {
    std::string out(text);
    // Bytes outside A to Z are left as they are, including every byte of a multi-byte UTF-8
    // sequence.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return out;
}

std::string asciiUppercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = char(c - 'a' + 'A');
        }
    }
    return out;
}

std::string base64Encode(BytesView bytes) { return encodeWith(bytes, standardAlphabet, true); }

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    // At most two trailing '=' are stripped. A four-character text ending in '==' leaves a
    // two-character body, which decodes to one byte.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    // Any "=" left in the body is either a third padding character or one in
    // the middle: both are refused by the alphabet check below.
    return decodeWith(text.substr(0, text.size() - padding), standardAlphabet);
}

std::string base64urlEncode(BytesView bytes) { return encodeWith(bytes, urlAlphabet, false); }

// No '=' is stripped here, and '=' is not in the url alphabet, so any padding makes decoding fail.
std::optional<Bytes> base64urlDecode(std::string_view text) { return decodeWith(text, urlAlphabet); }

}  // namespace talvo
