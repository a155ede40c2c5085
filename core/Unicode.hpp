#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

// Unicode operations over ICU. Every function takes valid UTF-8 and throws
// std::invalid_argument for anything else.

// The canonically composed form (NFC).
std::string nfc(std::string_view text);

// Canonical equivalence: equal NFC forms.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Order by the Unicode scalar values of the NFC forms (byte order for ASCII).
std::strong_ordering canonicalCompare(std::string_view a, std::string_view b);
inline bool canonicalLess(std::string_view a, std::string_view b) { return canonicalCompare(a, b) < 0; }

// Full Unicode lower-casing, independent of any locale.
std::string lowercased(std::string_view text);

// The extended grapheme clusters (user-perceived characters) of the text,
// as slices of it.
std::vector<std::string_view> graphemes(std::string_view text);

// Prefix and suffix tests over user-perceived characters, each compared by
// canonical equivalence: "e" + U+0301 does not start with "e".
bool startsWithCanonically(std::string_view text, std::string_view prefix);
bool endsWithCanonically(std::string_view text, std::string_view suffix);

// The two-letter general category of a scalar value ("Cc", "Cf", "Lu", ...).
std::string_view generalCategory(char32_t scalar) noexcept;

}  // namespace talvo
