#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/Bytes.hpp"

namespace talvo {

// Text helpers that need no Unicode tables: UTF-8 decoding, UTF-16 lengths,
// the White_Space trim set, ASCII case mapping and strict base64.

bool isValidUtf8(std::string_view text) noexcept;

// The Unicode scalar values of valid UTF-8 text; none for invalid input.
std::optional<std::u32string> decodeUtf8(std::string_view text);

void appendUtf8(std::string& out, char32_t scalar);
std::string encodeUtf8(std::u32string_view scalars);

// Length in UTF-16 code units: a scalar above U+FFFF counts two. The text
// must be valid UTF-8.
std::size_t utf16Length(std::string_view text) noexcept;

// The Unicode White_Space characters pasted text is trimmed of.
bool isUnicodeWhitespace(char32_t scalar) noexcept;

// The text without White_Space at either end. The text must be valid UTF-8.
std::string_view trimWhitespace(std::string_view text) noexcept;

std::string asciiLowercase(std::string_view text);
std::string asciiUppercase(std::string_view text);

// ASCII character classes, independent of the C locale.
constexpr bool isAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool isAsciiLetter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool isAsciiAlphanumeric(char c) noexcept { return isAsciiLetter(c) || isAsciiDigit(c); }
constexpr bool isAsciiHexDigit(char c) noexcept {
    return isAsciiDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Base64 with padding (RFC 4648 section 4). Decoding is strict: the length
// is a multiple of four, "=" stands only as the last one or two characters,
// and no other character (white space included) is accepted.
std::string base64Encode(BytesView bytes);
std::optional<Bytes> base64Decode(std::string_view text);

// Base64url without padding (RFC 4648 section 5). Decoding refuses "=",
// characters of the standard alphabet and a length of 1 modulo 4.
std::string base64urlEncode(BytesView bytes);
std::optional<Bytes> base64urlDecode(std::string_view text);

}  // namespace talvo
