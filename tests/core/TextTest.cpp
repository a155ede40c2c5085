/*
 * Tests the text helpers: UTF-16 length, trimming Unicode White_Space, ASCII-only case mapping and
 * character classes, UTF-8 validation with decode and encode, strict padded Base64 and unpadded
 * base64url. For every input a decoder accepts, the matching encoder must reproduce the exact
 * input, so only the canonical spelling of a value is accepted.
 */
#include "core/Text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace talvo {
namespace {

TEST(Text, Utf16LengthCountsAstralScalarsTwice) {
    EXPECT_EQ(utf16Length(""), 0u);
    EXPECT_EQ(utf16Length("abc"), 3u);
    EXPECT_EQ(utf16Length("\xc3\xa9"), 1u);              // é
    EXPECT_EQ(utf16Length("\xe4\xb8\xad"), 1u);          // 中
    EXPECT_EQ(utf16Length("\xf0\x9f\x98\x80"), 2u);      // U+1F600
    // The literal is split before "b" so that b is not read as more hex digits of \x80; the length
    // is a (1) + the astral scalar (2) + b (1) = 4.
    EXPECT_EQ(utf16Length("a\xf0\x9f\x98\x80" "b"), 4u);
}

// Only characters with the White_Space property are removed, and only at the ends: the space
// inside "a b" stays, while U+200B, U+FEFF and U+001C are kept even at the edges.
TEST(Text, TrimRemovesWhiteSpaceSetOnlyAtBothEnds) {
    struct Case {
        std::string input;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"\xc2\x85" "a b\xc2\xa0", "a b"},                        // U+0085, U+00A0
        {"\xe1\x9a\x80x\xe2\x80\x8a", "x"},                       // U+1680, U+200A
        {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},                       // U+2028, U+2029
        {"\xe2\x80\xafx\xe2\x81\x9f\xe3\x80\x80", "x"},           // U+202F, U+205F, U+3000
        {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not White_Space
        {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                       // nor is U+FEFF
        {"\x1c" "x", "\x1c" "x"},                                 // nor U+001C
        {"  QTX2.a.b  ", "QTX2.a.b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimWhitespace(c.input), c.trimmed) << c.input;
    }
}

// Only A–Z and a–z change; the bytes of a multi-byte UTF-8 letter pass through, so É and é keep
// their case.
TEST(Text, AsciiCaseMappingLeavesOtherBytesAlone) {
    EXPECT_EQ(asciiLowercase("AbC-\xc3\x89"), "abc-\xc3\x89");
    EXPECT_EQ(asciiUppercase("abc-\xc3\xa9z"), "ABC-\xc3\xa9Z");
}

// Each class is probed on both sides of its range: '/' and ':' around the digits, '@' and '['
// around the upper case letters, '`' and '{' around the lower case letters, and 'G' and 'g' just
// past the hex letters. '\xC3' is a byte above 0x7F (negative where char is signed) and '\0' is
// the lowest value.
TEST(Text, AsciiClassesStopAtTheirRangeEdges) {
    struct Case {
        char c;
        bool digit, letter, hex;
    };
    const Case cases[] = {
        {'0', true, false, true},   {'9', true, false, true},   {'/', false, false, false},
        {':', false, false, false}, {'A', false, true, true},   {'F', false, true, true},
        {'G', false, true, false},  {'a', false, true, true},   {'f', false, true, true},
        {'g', false, true, false},  {'Z', false, true, false},  {'z', false, true, false},
        {'@', false, false, false}, {'[', false, false, false}, {'`', false, false, false},
        {'{', false, false, false}, {'\xC3', false, false, false}, {'\0', false, false, false},
    };
    for (const Case& c : cases) {
        // Printed as int so that failures on non-printing bytes stay readable.
        EXPECT_EQ(isAsciiDigit(c.c), c.digit) << int(c.c);
        EXPECT_EQ(isAsciiLetter(c.c), c.letter) << int(c.c);
        EXPECT_EQ(isAsciiAlphanumeric(c.c), c.digit || c.letter) << int(c.c);
        EXPECT_EQ(isAsciiHexDigit(c.c), c.hex) << int(c.c);
    }
}

// Each malformed sequence must be refused by both isValidUtf8 and decodeUtf8, and encoding a
// decoded string must give back the same bytes.
TEST(Text, Utf8ValidationRefusesMalformedSequences) {
    EXPECT_TRUE(isValidUtf8("a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"));
    for (const std::string bad : {"\x80", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"}) {
        EXPECT_FALSE(isValidUtf8(bad)) << testing::PrintToString(bad);
        EXPECT_FALSE(decodeUtf8(bad).has_value());
    }
    EXPECT_EQ(encodeUtf8(*decodeUtf8("a\xc3\xa9\xf0\x9f\x98\x80")), "a\xc3\xa9\xf0\x9f\x98\x80");
}

// "+/+/" checks the two symbols of the standard alphabet: the six-bit values 62, 63, 62, 63 join
// into 11111011 11111111 10111111, which is fb ff bf.
TEST(Text, StrictBase64) {
    struct Case {
        std::string text;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"", std::string()},
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"Zg", std::nullopt},        // padding missing
        {"Zg=", std::nullopt},       // length not a multiple of four
        {"Z===", std::nullopt},      // three padding characters
        {"Zg==Zg==", std::nullopt},  // padding in the middle
        {"Z=g=", std::nullopt},
        {"Zm9v\n", std::nullopt},    // white space
        {" Zm9v", std::nullopt},
        {"Zm 9", std::nullopt},
        {"-_-_", std::nullopt},      // URL alphabet
        {"Zm9*", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decoded = base64Decode(c.text);
        // ASSERT ends the test at the first mismatch in whether a result exists, so *decoded is
        // never read when it is missing.
        ASSERT_EQ(decoded.has_value(), c.decoded.has_value()) << c.text;
        if (decoded) {
            EXPECT_EQ(textOf(*decoded), *c.decoded) << c.text;
            EXPECT_EQ(base64Encode(*decoded), c.text);
        }
    }
}

// With no padding, a length of 2 or 3 modulo 4 carries 1 or 2 bytes, while 1 modulo 4 leaves 6
// bits, too few for a byte, so it is refused. Padding and the standard alphabet's + and / are
// refused too.
TEST(Text, Base64urlWithoutPadding) {
    struct Case {
        std::string text;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"", std::string()},
        {"Zg", std::string("f")},
        {"Zm8", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"-_-_", std::string("\xfb\xff\xbf")},
        {"Z", std::nullopt},      // 1 modulo 4
        {"Zm9vY", std::nullopt},
        {"Zg==", std::nullopt},   // padding
        {"+/+/", std::nullopt},   // standard alphabet
        {"Zm 9", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decoded = base64urlDecode(c.text);
        ASSERT_EQ(decoded.has_value(), c.decoded.has_value()) << c.text;
        if (decoded) {
            EXPECT_EQ(textOf(*decoded), *c.decoded) << c.text;
            EXPECT_EQ(base64urlEncode(*decoded), c.text);
        }
    }
}

}  // namespace
}  // namespace talvo
