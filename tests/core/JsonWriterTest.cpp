/*
 * Tests writeJson, which serialises an nlohmann::json value in compact or pretty style. Object
 * keys are sorted by byte value, slash and control characters are escaped, numbers are written the
 * same way in any locale, and values with no JSON form throw std::invalid_argument.
 */
#include "core/JsonWriter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/ScopedLocale.hpp"

namespace talvo {
namespace {

using nlohmann::json;

TEST(JsonWriter, CompactSortsKeysInByteOrder) {
    const json value = {{"rules", json::array()}, {"rule_set", json::object()}, {"listen_port", 7890},
                        {"listen", "127.0.0.1"}, {"B", true}, {"a", nullptr}};
    // Byte order puts uppercase "B" before "a", "listen" before "listen_port" because a prefix
    // sorts first, and "rule_set" before "rules" because '_' sorts below 's'.
    EXPECT_EQ(writeJson(value, JsonStyle::compact),
              R"({"B":true,"a":null,"listen":"127.0.0.1","listen_port":7890,"rule_set":{},"rules":[]})");
}

TEST(JsonWriter, PrettyNestedObjectsAndArrays) {
    const json value = {{"route", {{"rules", json::array({{{"action", "sniff"}}, "x"})}, {"final", "proxy"}}},
                        {"empty", json::array()},
                        {"n", json::array({1, -2})}};
    // Pretty style indents by two spaces, writes " : " between key and value, and keeps empty
    // arrays as "[]" on one line.
    EXPECT_EQ(writeJson(value, JsonStyle::pretty),
              "{\n"
              "  \"empty\" : [],\n"
              "  \"n\" : [\n"
              "    1,\n"
              "    -2\n"
              "  ],\n"
              "  \"route\" : {\n"
              "    \"final\" : \"proxy\",\n"
              "    \"rules\" : [\n"
              "      {\n"
              "        \"action\" : \"sniff\"\n"
              "      },\n"
              "      \"x\"\n"
              "    ]\n"
              "  }\n"
              "}");
}

TEST(JsonWriter, EscapesSlashQuotesBackslashAndControls) {
    const json value = std::string("/a\"b\\c\n\r\t\b\f\x01\x1f\x7f \xe4\xb8\xad/", 19);
    EXPECT_EQ(writeJson(value, JsonStyle::compact),
              "\"\\/a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f\x7f \xe4\xb8\xad\\/\"");
    EXPECT_EQ(writeJson(std::string("\0", 1), JsonStyle::compact), "\"\\u0000\"");
    EXPECT_EQ(writeJson(json::object({{"a/b", 1}}), JsonStyle::pretty), "{\n  \"a\\/b\" : 1\n}");
}

TEST(JsonWriter, NumbersExactAndLocaleIndependent) {
    const test::DecimalCommaLocale locale;
    ASSERT_TRUE(locale.active()) << "scripts/setup generates de_DE.UTF-8";
    const json value = json::array({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
                                    443.0, 0.1, 1.5, 1e21, 0.1 + 0.2});
    const std::string written = writeJson(value, JsonStyle::compact);
    // The 64-bit extremes come out exactly, 443.0 drops its fraction, and 0.1 + 0.2 is written as
    // 0.3 rather than with all its round-trip digits.
    EXPECT_EQ(written, "[-9223372036854775808,18446744073709551615,443,0.1,1.5,1e+21,0.3]");
}

TEST(JsonWriter, RefusesWhatJsonCannotHold) {
    // Invalid UTF-8 in a value or a key, NaN, infinity and binary data all throw
    // std::invalid_argument instead of producing output.
    EXPECT_THROW(writeJson(json("\xc3"), JsonStyle::compact), std::invalid_argument);
    EXPECT_THROW(writeJson(json::object({{"\xff", 1}}), JsonStyle::compact), std::invalid_argument);
    EXPECT_THROW(writeJson(json(std::nan("")), JsonStyle::compact), std::invalid_argument);
    EXPECT_THROW(writeJson(json(std::numeric_limits<double>::infinity()), JsonStyle::compact), std::invalid_argument);
    EXPECT_THROW(writeJson(json::binary({1, 2}), JsonStyle::compact), std::invalid_argument);
}

}  // namespace
}  // namespace talvo
