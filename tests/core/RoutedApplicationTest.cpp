/*
 * Checks the rules RoutedApplication keeps for an application record. A bundlePath must lie under
 * /Applications/ or a user's Applications folder, end in .app and stay within 1024 UTF-8 bytes. A
 * bundleIdentifier must pass a character and length rule. The constructor checks both fields,
 * while fromJson only parses and validate() checks later. processPathExpression turns a path into
 * an anchored regex for processes inside the bundle, and equality compares paths in canonical
 * form. Every refusal is expected as SystemRoutingError::application.
 */
#include "core/RoutedApplication.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/JsonReader.hpp"
#include "core/SystemRoutingError.hpp"
#include "tests/support/SystemRoutingTesting.hpp"

namespace talvo {
namespace {

using nlohmann::json;

// Kept as raw bytes so a test can attach the mark to any character, including the '/', '.' or '('
// that the rules treat specially.
const std::string combiningAcute = "\xcc\x81";        // U+0301
const std::string malayalamDotReph = "\xe0\xb5\x8e";  // U+0D4E, joins the character after it

// Concatenates count copies of text, and gives an empty string for count 0. It builds inputs at
// the byte limits: repeated("a", 1007) is one byte past the path limit.
std::string repeated(std::string_view text, std::size_t count) {
    std::string result;
    for (std::size_t i = 0; i < count; ++i) {
        result += text;
    }
    return result;
}

struct PathCase {
    std::string path;
    bool accepted;
};

TEST(RoutedApplication, BundlePathRule) {
    // "/Applications/" is 14 bytes and ".app" 4: 1006 bytes between them
    // make 1024 in all, counted in UTF-8 bytes, not characters.
    const std::string twoByte = "\xc3\xa9";        // é
    // Traced through the limit: threeByte plus 502 twoByte fills 3 + 1004 = 1007 bytes, 1025 in
    // all. It is refused although it has the same 503 characters as the accepted row of 503
    // twoByte.
    const std::string threeByte = "\xe5\xbe\xae";  // 微
    // The refused group covers an empty path, a trailing or doubled '/', '.' and '..' components,
    // a suffix or folder in the wrong case, a relative start, a folder outside the two
    // Applications roots, and any control, format or non-UTF-8 byte in a name.
    const PathCase cases[] = {
        {"/Applications/Safari.app", true},
        {"/Applications/Utilities/Terminal.app", true},
        {"/Users/name/Applications/Tool.app", true},
        {"/Users/name/Applications/Sub/Tool.app", true},
        {"/Applications/.app", true},
        {"/Applications/A+B Tools [x].app", true},
        {"/Applications/\xe5\xbe\xae\xe4\xbf\xa1.app", true},
        {"/Applications/Caf\xc3\xa9.app", true},
        {"/Applications/Cafe" + combiningAcute + ".app", true},
        {"/Applications/" + repeated(twoByte, 503) + ".app", true},
        {"/Applications/" + threeByte + repeated(twoByte, 502) + ".app", false},
        {"/Applications/" + repeated("a", 1006) + ".app", true},
        {"/Applications/" + repeated("a", 1007) + ".app", false},

        {"", false},
        {"/Users/name/Applications", false},
        {"/Users//Applications/X.app", false},
        {"/Users/name/Library/X.app", false},
        {"/Applications/X.app/", false},
        {"/Applications//X.app", false},
        {"/Applications/./X.app", false},
        {"/Applications/../X.app", false},
        {"/Applications/Sub/..", false},
        {"/Applications/X", false},
        {"/Applications/X.APP", false},
        {"Applications/X.app", false},
        {"x/Users/name/Applications/X.app", false},
        {"/applications/X.app", false},
        {"/System/Applications/X.app", false},
        {"/Applications/X\tY.app", false},
        {"/Applications/X\nY.app", false},
        {std::string("/Applications/X\0Y.app", 22), false},
        {"/Applications/X\x7fY.app", false},
        {"/Applications/X\xc2\x85Y.app", false},      // U+0085, a control
        {"/Applications/X\xe2\x80\x8bY.app", false},  // U+200B ZERO WIDTH SPACE, a format character
        {"/Applications/X\xe2\x80\xaeY.app", false},  // U+202E RIGHT-TO-LEFT OVERRIDE
        {"/Applications/X\xef\xbb\xbfY.app", false},  // U+FEFF
        {"/Applications/X\xffY.app", false},          // not UTF-8

        // Prefix, suffix and "/" are whole characters: a mark on the "/"
        // after Applications or on the last letter of ".app" spoils them.
        {"/Applications/" + combiningAcute + "X.app", false},
        {"/Users/name/Applications/" + combiningAcute + "X.app", false},
        {"/Applications/X.app" + combiningAcute, false},
        {"/Applications/X" + malayalamDotReph + ".app", false},
        // Joined to the "/" before it, ".." is no component to the
        // character rule, but the file system still climbs out.
        {"/Applications/A" + malayalamDotReph + "/../X.app", false},
        {"/Applications/A" + malayalamDotReph + "//X.app", false},
    };
    for (const PathCase& c : cases) {
        // validateBundlePath is static, so each path is judged without building a record; an
        // accepted path must yield no error at all.
        const auto failure = test::systemRoutingErrorOf([&] { RoutedApplication::validateBundlePath(c.path); });
        if (c.accepted) {
            EXPECT_EQ(failure, std::nullopt) << c.path;
        } else {
            EXPECT_EQ(failure, SystemRoutingError::application) << c.path;
        }
    }
}

struct IdentifierCase {
    std::string identifier;
    bool accepted;
};

TEST(RoutedApplication, BundleIdentifierRule) {
    // Read off the rows: 2 to 255 bytes of ASCII letters, digits, '.' and '-', with a letter or
    // digit first. A trailing '-' is allowed, while '_', a space, a newline or any non-ASCII byte
    // is refused.
    const IdentifierCase cases[] = {
        {"a.b", true},
        {"com.example-app", true},
        {"9x", true},
        {"ab-", true},
        {repeated("a", 255), true},
        {"", false},
        {"a", false},
        {"a_b", false},
        {"a b", false},
        {"-ab", false},
        {".ab", false},
        {"ab\n", false},
        {"\xc3\xa9"
         "ab",
         false},
        {"a\xc3\xa9", false},
        {repeated("a", 256), false},
    };
    for (const IdentifierCase& c : cases) {
        const auto failure =
            test::systemRoutingErrorOf([&] { RoutedApplication(c.identifier, "/Applications/A.app"); });
        if (c.accepted) {
            EXPECT_EQ(failure, std::nullopt) << c.identifier;
        } else {
            EXPECT_EQ(failure, SystemRoutingError::application) << c.identifier;
        }
    }
    // The constructor checks the path too, so a valid identifier is still refused with a path
    // outside the Applications roots.
    EXPECT_EQ(test::systemRoutingErrorOf([] { RoutedApplication("com.example.app", "/System/A.app"); }),
              SystemRoutingError::application);
}

struct ExpressionCase {
    std::string path;
    std::string expression;
};

TEST(RoutedApplication, ProcessPathExpressionEscapesEachScalar) {
    // Each expected string is '^', then the path with a backslash before every regex
    // metacharacter, '\' included, then '/Contents/'. Letters, spaces and '-' pass through
    // unchanged.
    const ExpressionCase cases[] = {
        {"/Applications/Foo Bar (Beta).app", R"(^/Applications/Foo Bar \(Beta\)\.app/Contents/)"},
        {"/Applications/A+B Tools [x].app", R"(^/Applications/A\+B Tools \[x\]\.app/Contents/)"},
        {"/Applications/a-b c.app", R"(^/Applications/a-b c\.app/Contents/)"},
        {R"(/Applications/\.^$|?*+()[]{}.app)", R"(^/Applications/\\\.\^\$\|\?\*\+\(\)\[\]\{\}\.app/Contents/)"},
        // A combining mark after an escaped character must not hide it.
        {"/Applications/a(" + combiningAcute + ").app",
         R"(^/Applications/a\()" + combiningAcute + R"(\)\.app/Contents/)"},
        {"/Applications/a." + combiningAcute + "b.app",
         R"(^/Applications/a\.)" + combiningAcute + R"(b\.app/Contents/)"},
        {"/Applications/a\\" + combiningAcute + ".app",
         R"(^/Applications/a\\)" + combiningAcute + R"(\.app/Contents/)"},
        {"/Applications/a" + malayalamDotReph + "(b.app",
         R"(^/Applications/a)" + malayalamDotReph + R"(\(b\.app/Contents/)"},
    };
    for (const ExpressionCase& c : cases) {
        EXPECT_EQ(RoutedApplication::processPathExpression(c.path), c.expression) << c.path;
    }
    const RoutedApplication record =
        RoutedApplication::fromJson(readJson(R"({"bundleIdentifier":"x.y","bundlePath":"/Applications/A.app"})"));
    EXPECT_EQ(record.processPathExpression(), R"(^/Applications/A\.app/Contents/)");
}

TEST(RoutedApplication, ExpressionMatchesTheBundleAndNothingElse) {
    struct MatchCase {
        std::string path;
        std::string inside;
        std::string outside;
    };
    // Each outside path differs just where an unescaped metacharacter would still match. 'X'
    // stands in for '.', the '(' and ')' that a group would drop are missing, 'A' is doubled for
    // '+', and 'ContentsX' needs the trailing '/' to stop it.
    const MatchCase cases[] = {
        {"/Applications/A.app", "/Applications/A.app/Contents/MacOS/A", "/Applications/AXapp/Contents/MacOS/A"},
        {"/Applications/a." + combiningAcute + "b.app", "/Applications/a." + combiningAcute + "b.app/Contents/MacOS/x",
         "/Applications/aZ" + combiningAcute + "b.app/Contents/MacOS/x"},
        {"/Applications/a(" + combiningAcute + "b).app",
         "/Applications/a(" + combiningAcute + "b).app/Contents/MacOS/x",
         "/Applications/a" + combiningAcute + "b.app/Contents/MacOS/x"},
        {"/Applications/A+.app", "/Applications/A+.app/Contents/Helpers/h", "/Applications/AA.app/Contents/MacOS/x"},
        {"/Applications/A.app", "/Applications/A.app/Contents/MacOS/A", "/Applications/A.app/ContentsX/A"},
    };
    for (const MatchCase& c : cases) {
        // Every expression is well formed; an unescaped "(" would not be.
        const std::regex expression(RoutedApplication::processPathExpression(c.path));
        EXPECT_TRUE(std::regex_search(c.inside, expression)) << c.path;
        EXPECT_FALSE(std::regex_search(c.outside, expression)) << c.path;
    }
}

TEST(RoutedApplication, JsonFormHoldsRecordsUnchecked) {
    // The JSON escape '\/' reads as '/', and the unknown key 'extra' is ignored rather than
    // refused.
    const RoutedApplication record =
        RoutedApplication::fromJson(readJson(R"({"bundlePath":"\/System\/X.app","bundleIdentifier":"x","extra":1})"));
    EXPECT_EQ(record.bundleIdentifier, "x");
    EXPECT_EQ(record.bundlePath, "/System/X.app");
    // fromJson kept a record that breaks both rules, a one-letter identifier and a /System path,
    // and only validate() refuses it.
    EXPECT_EQ(test::systemRoutingErrorOf([&] { record.validate(); }), SystemRoutingError::application);
    // toJson writes just the two fields, so 'extra' is lost, yet reading the written form gives
    // back an equal record.
    EXPECT_EQ(record.toJson(), (json{{"bundleIdentifier", "x"}, {"bundlePath", "/System/X.app"}}));
    EXPECT_EQ(RoutedApplication::fromJson(readJson(record.toJson().dump())), record);

    // Each text fails on shape: not an object, a missing field, a field of the wrong type or null,
    // or a key in different case, so key names match exactly.
    const char* malformed[] = {
        "[]",
        R"("x")",
        R"({"bundleIdentifier":"a.b"})",
        R"({"bundlePath":"/Applications/A.app"})",
        R"({"bundleIdentifier":1,"bundlePath":"/Applications/A.app"})",
        R"({"bundleIdentifier":"a.b","bundlePath":null})",
        R"({"BundleIdentifier":"a.b","bundlePath":"/Applications/A.app"})",
    };
    for (const char* text : malformed) {
        EXPECT_THROW(RoutedApplication::fromJson(readJson(text)), JsonReadError) << text;
    }
}

TEST(RoutedApplication, EqualityIsCanonical) {
    const RoutedApplication composed("a.b", "/Applications/Caf\xc3\xa9.app");
    const RoutedApplication decomposed("a.b", "/Applications/Cafe" + combiningAcute + ".app");
    // The two records are equal despite different bytes, so paths are compared in canonical form,
    // not byte by byte.
    EXPECT_EQ(composed, decomposed);
    EXPECT_NE(composed, RoutedApplication("a.c", "/Applications/Caf\xc3\xa9.app"));
    // Dropping the mark gives a different name, so the mark itself still counts.
    EXPECT_NE(composed, RoutedApplication("a.b", "/Applications/Cafe.app"));
}

}  // namespace
}  // namespace talvo
