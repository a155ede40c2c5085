#include "core/LossyUtf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvo {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalIllFormedSubpartOnce) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"plain ASCII\n", "plain ASCII\n"},
        {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xC0\xAF", r + r},                  // overlong lead bytes are never valid
        {"\xE0\x80\xAF", r + r + r},          // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xE4\xB8"
         "x",
         r + "x"},            // a cut sequence is one replacement
        {"\xF0\x9F\x98", r},  // cut at the end
        {"\xE4\xB8\xE4\xB8\xAD", r + "\xE4\xB8\xAD"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeUtf8Lossy(viewOf(c.bytes)), c.text) << c.bytes;
    }
}

}  // namespace
}  // namespace talvo
