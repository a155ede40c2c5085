/*
 * Tests readJson and readJsonObject, which parse UTF-8 text into JsonValue trees. The tests cover
 * strict RFC 8259 syntax, errors that echo none of the input, numbers that keep their source
 * literal in any locale, the rule that a repeated key keeps its last value, refusal of keys that
 * differ only in case when JsonKeys::caseInsensitive is set, and a nesting limit.
 */
#include "core/JsonReader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/ScopedLocale.hpp"

namespace talvo {
namespace {

TEST(JsonReader, RefusesWhatRfc8259Refuses) {
    const std::string refused[] = {
        "",
        " ",
        R"({"a":1,})",
        R"([1,2,])",
        R"({"a":1} {})",
        R"({"a":1}x)",
        R"({'a':1})",
        R"({a:1})",
        R"({"a":01})",
        R"({"a":+1})",
        R"({"a":.5})",
        R"({"a":1.})",
        R"({"a":1e})",
        R"({"a":NaN})",
        R"({"a":Infinity})",
        R"({"a":1e400})",  // beyond a double
        R"({"a":1} // note)",
        R"(/* note */ {"a":1})",
        "{\"a\":\"line\nbreak\"}",  // unescaped control character
        "{\"a\":\"\xC3\x28\"}",     // invalid UTF-8 in a string
        "{\"\xFF\":1}",             // invalid UTF-8 in a key
        R"({"a":"\ud800"})",        // unpaired surrogate
        R"({"a":"\x41"})",          // unknown escape
        R"({"a" 1})",
        R"({"a":1 "b":2})",
        R"({"a":tru})",
        std::string("{\"a\":1}\0", 8),
    };
    for (const std::string& text : refused) {
        EXPECT_THROW(readJson(text), JsonReadError) << text;
    }
}

TEST(JsonReader, ErrorQuotesNothingOfTheText) {
    // The third case parses cleanly and fails only because its keys clash case-insensitively, so
    // all three error paths are covered: a bad escape, a raw control character and a key clash.
    for (const char* text : {R"({"password":"hunter2-secret\q"})", "{\"password\":\"hunter2-secret\n\"}",
                             R"({"hunter2":1,"HUNTER2":2})"}) {
        try {
            readJson(text, JsonKeys::caseInsensitive);
            ADD_FAILURE() << text;
        } catch (const JsonReadError& e) {
            EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
        }
    }
}

TEST(JsonReader, ReadsEveryKindOfValue) {
    // Leading space and a trailing CRLF are allowed whitespace. The escaped surrogate pair is
    // joined into one four-byte UTF-8 sequence, and the escaped slash becomes a plain slash.
    const JsonValue value = readJson(
        " {\"s\":\"a\\/b \\u00e9\\ud83d\\ude00\",\"t\":true,\"f\":false,\"n\":null,"
        "\"a\":[1,\"x\",[]],\"o\":{\"k\":{}}}\r\n");
    ASSERT_TRUE(value.isObject());
    EXPECT_EQ(value.find("s")->string(), "a/b \xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_TRUE(value.find("t")->boolean());
    EXPECT_FALSE(value.find("f")->boolean());
    EXPECT_TRUE(value.find("n")->isNull());
    ASSERT_EQ(value.find("a")->array().size(), 3u);
    EXPECT_EQ(value.find("a")->array()[0].number().literal, "1");
    EXPECT_EQ(value.find("a")->array()[1].string(), "x");
    EXPECT_TRUE(value.find("a")->array()[2].array().empty());
    EXPECT_TRUE(value.find("o")->find("k")->object().empty());
    EXPECT_EQ(value.find("missing"), nullptr);
    // find on a non-object gives nullptr instead of throwing, but asking a string for number()
    // throws bad_variant_access.
    EXPECT_EQ(value.find("s")->find("s"), nullptr);
    EXPECT_THROW(value.find("s")->number(), std::bad_variant_access);
}

TEST(JsonReader, TopLevelObjectRequiredOnlyWhenAsked) {
    EXPECT_EQ(readJson("\"text\"").string(), "text");
    // A leading UTF-8 byte order mark is skipped before the object.
    EXPECT_TRUE(readJson("\xEF\xBB\xBF{}").isObject());
    EXPECT_EQ(readJson("[1]").array().size(), 1u);
    EXPECT_EQ(readJsonObject(R"({"a":1})").size(), 1u);
    for (const char* text : {"[]", "\"{}\"", "1", "null", "true"}) {
        EXPECT_THROW(readJsonObject(text), JsonReadError) << text;
    }
}

// A locale that writes decimals with a comma must not change how numbers are parsed. literal keeps
// the source text exactly, text() gives a normalised form, and value holds the double. For
// example, "443.0" keeps its literal but text() gives "443", and "1e-400" underflows to 0, while
// 1e400 was refused above.
TEST(JsonReader, NumbersKeepTheirTextWhateverTheLocale) {
    const test::DecimalCommaLocale locale;
    ASSERT_TRUE(locale.active()) << "scripts/setup generates de_DE.UTF-8";
    struct Case {
        std::string literal;
        std::string text;
        double value;
    };
    const Case cases[] = {
        {"443", "443", 443},
        {"-12", "-12", -12},
        {"0", "0", 0},
        {"-0", "-0", 0},
        {"1234567890123456789012345", "1234567890123456789012345", 1.2345678901234568e24},
        {"18446744073709551615", "18446744073709551615", 18446744073709551615.0},
        {"443.0", "443", 443},
        {"0.1", "0.1", 0.1},
        {"-2.5", "-2.5", -2.5},
        {"1e2", "100", 100},
        {"1E+2", "100", 100},
        {"2.5e-3", "0.0025", 0.0025},
        {"0.30000000000000004", "0.3", 0.30000000000000004},
        {"1e21", "1e+21", 1e21},
        {"1e-400", "0", 0},
    };
    for (const Case& c : cases) {
        // Strings holding digits and escaped quotes must not be taken for numbers.
        const JsonValue value = readJson("{\"x\":\"1-2\\\"3\",\"n\":" + c.literal + ",\"y\":[true,7]}");
        const JsonNumber& number = value.find("n")->number();
        EXPECT_EQ(number.literal, c.literal);
        EXPECT_EQ(number.text(), c.text) << c.literal;
        EXPECT_EQ(number.value, c.value) << c.literal;
        EXPECT_EQ(value.find("y")->array()[1].number().literal, "7");
    }
}

TEST(JsonReader, RepeatedKeyKeepsTheLastValue) {
    // Without case folding, "a" and "A" are separate keys, and only the repeated "a" takes its
    // last value, 3.
    const JsonValue::Object exact = readJsonObject(R"({"a":1,"A":2,"a":3})");
    EXPECT_EQ(exact.at("a").number().literal, "3");
    EXPECT_EQ(exact.at("A").number().literal, "2");

    const JsonValue::Object folded =
        readJsonObject(R"({"Server":1,"Server":2,"x":{"K":true}})", JsonKeys::caseInsensitive);
    EXPECT_EQ(folded.size(), 2u);
    EXPECT_EQ(folded.at("server").number().literal, "2");
    EXPECT_TRUE(folded.at("x").find("k")->boolean());
}

TEST(JsonReader, KeysThatDifferOnlyInCaseAreUnreadable) {
    const std::string refused[] = {
        R"({"server":1,"Server":1})",       R"({"a":{"node_ID":1,"NODE_id":2}})",
        "{\"\xC3\x84\":1,\"\xC3\xA4\":2}",   // Ä and ä
        "{\"\xCE\xA3\":1,\"\xCF\x83\":2}",   // Σ and σ
        "{\"\xC3\xA9\":1,\"e\xCC\x81\":2}",  // é composed and decomposed
        "[{\"\xE2\x84\xAA\":1,\"k\":2}]",    // Kelvin sign and k
    };
    // Unlike an exact repeat, keys in one object that differ only in case are refused, and this
    // extends to non-ASCII letters and composed forms.
    for (const std::string& text : refused) {
        EXPECT_THROW(readJson(text, JsonKeys::caseInsensitive), JsonReadError) << text;
    }
    EXPECT_EQ(readJsonObject("{\"\xC3\x84\":1}", JsonKeys::caseInsensitive).count("\xC3\xA4"), 1u);
    // Keys in different objects never collide.
    EXPECT_NO_THROW(readJson(R"([{"a":1},{"A":2}])", JsonKeys::caseInsensitive));
}

TEST(JsonReader, NestingIsBounded) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 512 nested arrays is the deepest accepted, 513 is refused, and a very deep input fails with
    // JsonReadError instead of exhausting the stack.
    EXPECT_NO_THROW(readJson(nested(512)));
    EXPECT_THROW(readJson(nested(513)), JsonReadError);
    EXPECT_THROW(readJson(nested(100000)), JsonReadError);
}

}  // namespace
}  // namespace talvo
