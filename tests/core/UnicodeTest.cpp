#include "core/Unicode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace talvo {
namespace {

const std::string eAcuteComposed = "\xc3\xa9";     // U+00E9
const std::string eAcuteDecomposed = "e\xcc\x81";  // e + U+0301
const std::string angstromSign = "\xe2\x84\xab";   // U+212B, canonically Å (U+00C5)
const std::string aRingComposed = "\xc3\x85";

TEST(Unicode, NfcComposes) {
    EXPECT_EQ(nfc(eAcuteDecomposed), eAcuteComposed);
    EXPECT_EQ(nfc(angstromSign), aRingComposed);
    EXPECT_EQ(nfc("plain"), "plain");
    EXPECT_THROW(nfc("\xff"), std::invalid_argument);
}

TEST(Unicode, CanonicalEquality) {
    EXPECT_TRUE(canonicallyEqual(eAcuteComposed, eAcuteDecomposed));
    EXPECT_TRUE(canonicallyEqual(angstromSign, aRingComposed));
    EXPECT_FALSE(canonicallyEqual("e", eAcuteDecomposed));
    // Compatibility forms are not canonical: the "fi" ligature stays apart.
    EXPECT_FALSE(canonicallyEqual("\xef\xac\x81", "fi"));
}

TEST(Unicode, OrdersByScalarValuesOfComposedForm) {
    // Decomposed é would sort before "f" by its first scalar; composed it is U+00E9.
    EXPECT_EQ(canonicalCompare(eAcuteDecomposed, "f"), std::strong_ordering::greater);
    EXPECT_EQ(canonicalCompare(eAcuteDecomposed, eAcuteComposed), std::strong_ordering::equal);
    // An astral scalar sorts after every BMP one, unlike UTF-16 code unit order
    // would put it before U+FF5E.
    EXPECT_TRUE(canonicalLess("\xef\xbd\x9e", "\xf0\x9f\x98\x80"));
    std::vector<std::string> names = {"b", "\xf0\x9f\x98\x80", eAcuteDecomposed, "B", "a", "\xef\xbd\x9e"};
    std::sort(names.begin(), names.end(), canonicalLess);
    const std::vector<std::string> expected = {"B", "a", "b", eAcuteDecomposed, "\xef\xbd\x9e", "\xf0\x9f\x98\x80"};
    EXPECT_EQ(names, expected);
}

TEST(Unicode, FullLowerCasing) {
    EXPECT_EQ(lowercased("ABC"), "abc");
    EXPECT_EQ(lowercased("\xc3\x89"), "\xc3\xa9");                // É
    EXPECT_EQ(lowercased("\xce\xa3\xce\x91"), "\xcf\x83\xce\xb1");  // ΣΑ, no final-sigma rule in the middle
    EXPECT_EQ(lowercased("\xef\xbc\xa1"), "\xef\xbd\x81");          // fullwidth A
}

TEST(Unicode, GraphemeClusters) {
    const std::string flag = "\xf0\x9f\x87\xa8\xf0\x9f\x87\xb3";  // regional indicators C N
    const auto clusters = graphemes("a" + eAcuteDecomposed + flag + "\r\n");
    ASSERT_EQ(clusters.size(), 4u);
    EXPECT_EQ(clusters[0], "a");
    EXPECT_EQ(clusters[1], eAcuteDecomposed);
    EXPECT_EQ(clusters[2], flag);
    EXPECT_EQ(clusters[3], "\r\n");
    EXPECT_TRUE(graphemes("").empty());
}

TEST(Unicode, PrefixAndSuffixOverCharacters) {
    EXPECT_TRUE(startsWithCanonically("/Applications/" + eAcuteComposed, "/Applications/"));
    EXPECT_TRUE(startsWithCanonically(eAcuteComposed + "x", eAcuteDecomposed));
    // A combining mark joins the last character of the prefix.
    EXPECT_FALSE(startsWithCanonically("/Applications/\xcc\x81" "x", "/Applications/"));
    EXPECT_FALSE(startsWithCanonically(eAcuteDecomposed, "e"));
    EXPECT_TRUE(endsWithCanonically("Chrome.app", ".app"));
    EXPECT_FALSE(endsWithCanonically("Chrome.app\xcc\x81", ".app"));
    EXPECT_FALSE(endsWithCanonically("app", ".app"));
}

TEST(Unicode, GeneralCategories) {
    EXPECT_EQ(generalCategory(U'\n'), "Cc");
    EXPECT_EQ(generalCategory(0x7F), "Cc");
    EXPECT_EQ(generalCategory(0x200B), "Cf");
    EXPECT_EQ(generalCategory(0xFEFF), "Cf");
    EXPECT_EQ(generalCategory(U'A'), "Lu");
    EXPECT_EQ(generalCategory(0x0301), "Mn");
    EXPECT_EQ(generalCategory(0xE000), "Co");
}

}  // namespace
}  // namespace talvo
