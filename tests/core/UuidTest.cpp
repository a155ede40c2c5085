/*
 * Tests Uuid: random() makes version-4 identifiers written in upper-case hex, parse() accepts
 * either case but only the hyphenated 36-character form, and the default value is all zero.
 */
#include "core/Uuid.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace talvo {
namespace {

TEST(Uuid, RandomIsVersionFourInUpperCase) {
    std::set<std::string> seen;
    // Across 64 rounds every text must be distinct, the format must hold, and parsing the text
    // must give the same value.
    for (int round = 0; round < 64; ++round) {
        const Uuid id = Uuid::random();
        const std::string text = id.text();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << text;
        // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the version;
        // index 19 starts the fourth group (14 + 4 + 1), whose first digit must be 8, 9, A or B.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(Uuid::parse(text), id);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, ParsesEitherCaseAndRefusesOtherForms) {
    const std::string upper = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";
    const auto parsed = Uuid::parse(upper);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->text(), upper);
    EXPECT_EQ(Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), parsed);
    EXPECT_EQ(Uuid::parse("6Ba7B810-9dAd-11D1-80b4-00C04fd430C8"), parsed);
    // octets() follows text order: "6B" at the start is byte 0 and "C8" at the end is byte 15.
    EXPECT_EQ(parsed->octets()[0], 0x6b);
    EXPECT_EQ(parsed->octets()[15], 0xc8);

    // Short, long, unhyphenated, misplaced-hyphen, non-hex, braced, space-led and sign-led forms
    // all give nullopt.
    const char* refused[] = {
        "",
        "6BA7B810-9DAD-11D1-80B4-00C04FD430C",      // short
        "6BA7B810-9DAD-11D1-80B4-00C04FD430C80",    // long
        "6BA7B8109DAD11D180B400C04FD430C8",         // no hyphens
        "6BA7B810-9DAD11D1-80B4-00C04FD430C8-",     // hyphen moved
        "6BA7B810-9DAD-11D1-80B4-00C04FD430CG",     // not hexadecimal
        "{6BA7B810-9DAD-11D1-80B4-00C04FD430C}",    // braces
        " 6BA7B810-9DAD-11D1-80B4-00C04FD430C",     // white space
        "+BA7B810-9DAD-11D1-80B4-00C04FD430C8",
    };
    for (const char* text : refused) {
        EXPECT_EQ(Uuid::parse(text), std::nullopt) << text;
    }
}

TEST(Uuid, NilIsAllZero) {
    EXPECT_EQ(Uuid().text(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace talvo
