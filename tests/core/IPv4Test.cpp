/*
 * Checks that canonicalIPv4 turns the classic numeric IPv4 spellings (one to four dot-separated
 * parts, each decimal, octal with a leading 0, or hexadecimal with 0x or 0X) into dotted-quad
 * text, and that it gives no value for anything malformed or out of range.
 */
#include "core/IPv4.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace talvo {
namespace {

TEST(CanonicalIPv4, ClassicForms) {
    struct Case {
        std::string text;
        std::optional<std::string> canonical;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"0x7f.0.0.1", "127.0.0.1"},
        {"0X7F.0.0.1", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"0xff.0xff.0xff.0xff", "255.255.255.255"},
        {"010.1", "8.0.0.1"},
        {"1.2.65535", "1.2.255.255"},
        {"0", "0.0.0.0"},
        {"00", "0.0.0.0"},
        {"4294967295", "255.255.255.255"},
        {"1.2.3.256", std::nullopt},
        {"1.2.65536", std::nullopt},
        {"1.16777216", std::nullopt},
        {"4294967296", std::nullopt},
        {"18446744073709551616", std::nullopt},  // overflows 64 bits
        {"08.1.1.1", std::nullopt},
        {"0x", std::nullopt},
        {"0xg.1.1.1", std::nullopt},
        {"1..2.3", std::nullopt},
        {"1.2.3.", std::nullopt},
        {".1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"256.1", std::nullopt},
        {"0xFFFFFFFF", "255.255.255.255"},
        {"0x100000000", std::nullopt},
        {"1.2.3.0377", "1.2.3.255"},
        {"1.2.3.0400", std::nullopt},
        {"0X", std::nullopt},
        {"1.0x", std::nullopt},
        {"09", std::nullopt},
        {"1.2.3.4\n", std::nullopt},
        {"\xEF\xBC\x91.2.3.4", std::nullopt},  // a full-width digit
    };
    // The streamed text names the failing case, since a bare optional mismatch would not show
    // which input it came from.
    for (const auto& c : cases) {
        EXPECT_EQ(canonicalIPv4(c.text), c.canonical) << c.text;
    }
}

}  // namespace
}  // namespace talvo
