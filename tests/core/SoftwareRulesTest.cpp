/*
 * Tests SoftwareRules, which holds two lists of application paths, direct and dedicated, and
 * writes them into a JSON rules document. The document has version 3 and nested logical rules that
 * combine AccessProfile::softwareDomains with process_path_regex expressions, one per path.
 * Fixture builders reproduce the writer's exact text. The tests compare data() byte for byte, read
 * the text back, and mutate parsed copies to show what the reader refuses. Through
 * systemRoutingErrorOf, malformed, oversized, repeated or overlapping content gives policy, and
 * paths that are not acceptable applications give application, while text that fails to parse
 * throws JsonReadError. Other tests cover canonical Unicode equivalence of paths, setting(), and
 * the conversion between a path and its expression.
 */
#include "core/SoftwareRules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/AccessProfile.hpp"
#include "core/JsonReader.hpp"
#include "core/RoutedApplication.hpp"
#include "core/SystemRoutingError.hpp"
#include "tests/support/SystemRoutingTesting.hpp"

namespace talvo {
namespace {

using nlohmann::json;
using Paths = std::vector<std::string>;

const std::string combiningAcute = "\xcc\x81";  // U+0301
// The composed spelling uses the single UTF-8 sequence for é. The decomposed spelling is "e"
// followed by the combining mark. They are canonically equivalent but differ in bytes.
const std::string cafeComposed = "/Applications/Caf\xc3\xa9.app";
const std::string cafeDecomposed = "/Applications/Cafe" + combiningAcute + ".app";

// Reads a document through the constructor that parses bytes. This is the path under test for
// every refusal.
SoftwareRules read(std::string_view document) {
    return SoftwareRules(viewOf(document));
}

// The domain-suffix list as the writer lays it out inside the inner rule.
std::string domainLines() {
    // One quoted domain per line, indented sixteen spaces, with a comma after every domain but the
    // last. This is exactly how the writer lays out the list.
    std::string lines;
    const auto& domains = AccessProfile::softwareDomains;
    for (std::size_t i = 0; i < domains.size(); ++i) {
        lines += "                \"" + std::string(domains[i]) + "\"" + (i + 1 < domains.size() ? ",\n" : "\n");
    }
    return lines;
}

// A whole rules file: the fixed frame with the domain list, and in it the
// lines that follow the domain object (the dedicated list) and the inner
// rule (the direct list), each empty when its list is.
std::string rulesFile(std::string_view afterDomains, std::string_view afterInnerRule) {
    // The frame has an outer "and" rule wrapping an inner "or" rule. The dedicated object follows
    // the domain object inside the inner rule, and the direct object follows the inner rule inside
    // the outer one. Keys appear in sorted order with " : " separators and two-space indentation,
    // so each fragment passed in must carry its own leading comma.
    return "{\n"
           "  \"rules\" : [\n"
           "    {\n"
           "      \"mode\" : \"and\",\n"
           "      \"rules\" : [\n"
           "        {\n"
           "          \"mode\" : \"or\",\n"
           "          \"rules\" : [\n"
           "            {\n"
           "              \"domain_suffix\" : [\n" +
           domainLines() +
           "              ]\n"
           "            }" +
           std::string(afterDomains) +
           "\n"
           "          ],\n"
           "          \"type\" : \"logical\"\n"
           "        }" +
           std::string(afterInnerRule) +
           "\n"
           "      ],\n"
           "      \"type\" : \"logical\"\n"
           "    }\n"
           "  ],\n"
           "  \"version\" : 3\n"
           "}";
}

// The JSON text escapes '/' as "\/" and '.' as "\\.", so the expression it decodes to is
// ^/Applications/Local\.app/Contents/. The direct list is the one marked invert true.
const std::string localDirect =
    ",\n"
    "        {\n"
    "          \"invert\" : true,\n"
    "          \"process_path_regex\" : [\n"
    R"(            "^\/Applications\/Local\\.app\/Contents\/")"
    "\n"
    "          ]\n"
    "        }";

std::string emptyFile() {
    return rulesFile("", "");
}
std::string directOnlyFile() {
    return rulesFile("", localDirect);
}

// The spaces stay as written, while the parentheses and the dot before "app" are escaped with a
// backslash in the expression.
std::string dedicatedOnlyFile() {
    return rulesFile(
        ",\n"
        "            {\n"
        "              \"process_path_regex\" : [\n"
        R"(                "^\/Applications\/Foo Bar \\(Beta\\)\\.app\/Contents\/")"
        "\n"
        "              ]\n"
        "            }",
        "");
}

// Direct: /Applications/Local.app and /Users/me/Applications/Z.app;
// dedicated: /Applications/A+B.app, Caff.app and Café.app (composed é sorts
// after "f").
std::string bothFile() {
    // The Café line is an ordinary literal with doubled escapes because a raw string cannot hold
    // the \x byte escapes. It decodes to the same form as the other entries.
    return rulesFile(
        ",\n"
        "            {\n"
        "              \"process_path_regex\" : [\n"
        R"(                "^\/Applications\/A\\+B\\.app\/Contents\/",)"
        "\n"
        R"(                "^\/Applications\/Caff\\.app\/Contents\/",)"
        "\n"
        "                \"^\\/Applications\\/Caf\xc3\xa9\\\\.app\\/Contents\\/\"\n"
        "              ]\n"
        "            }",
        ",\n"
        "        {\n"
        "          \"invert\" : true,\n"
        "          \"process_path_regex\" : [\n"
        R"(            "^\/Applications\/Local\\.app\/Contents\/",)"
        "\n"
        R"(            "^\/Users\/me\/Applications\/Z\\.app\/Contents\/")"
        "\n"
        "          ]\n"
        "        }");
}

// Each case must write exactly its fixture and read back equal. The last case shows that the lists
// are sorted and that repeats collapse before writing, so it produces the same file as "both".
TEST(SoftwareRules, WritesTheRuleSetByteForByte) {
    struct GoldenCase {
        const char* name;
        SoftwareRules rules;
        std::string file;
    };
    const GoldenCase cases[] = {
        {"empty", SoftwareRules(), emptyFile()},
        {"direct only", SoftwareRules({"/Applications/Local.app"}, {}), directOnlyFile()},
        {"dedicated only", SoftwareRules({}, {"/Applications/Foo Bar (Beta).app"}), dedicatedOnlyFile()},
        {"both",
         SoftwareRules({"/Applications/Local.app", "/Users/me/Applications/Z.app"},
                       {"/Applications/A+B.app", "/Applications/Caff.app", cafeComposed}),
         bothFile()},
        {"unsorted and repeated",
         SoftwareRules({"/Users/me/Applications/Z.app", "/Applications/Local.app", "/Users/me/Applications/Z.app"},
                       {cafeComposed, "/Applications/Caff.app", "/Applications/A+B.app", "/Applications/Caff.app",
                        "/Applications/A+B.app"}),
         bothFile()},
    };
    for (const GoldenCase& c : cases) {
        EXPECT_EQ(textOf(c.rules.data()), c.file) << c.name;
        // What is written reads back as the same choices.
        EXPECT_EQ(read(c.file), c.rules) << c.name;
    }
    // The accessors return the lists in their sorted, written order.
    const SoftwareRules both = read(bothFile());
    EXPECT_EQ(both.direct(), (Paths{"/Applications/Local.app", "/Users/me/Applications/Z.app"}));
    EXPECT_EQ(both.dedicated(), (Paths{"/Applications/A+B.app", "/Applications/Caff.app", cafeComposed}));
    // The name the rules file is stored under is fixed.
    EXPECT_EQ(SoftwareRules::filename, "software-rules.json");
}

TEST(SoftwareRules, NormalisesCanonicallyEquivalentPaths) {
    // Equivalent spellings are one path; the first one given is kept.
    const SoftwareRules rules({cafeDecomposed, "/Applications/Caff.app", cafeComposed}, {});
    EXPECT_EQ(rules.direct(), (Paths{"/Applications/Caff.app", cafeDecomposed}));
    // Equality compares the normalised forms, so the composed list is equal, but the same paths in
    // the other list are not.
    EXPECT_EQ(rules, SoftwareRules({cafeComposed, "/Applications/Caff.app"}, {}));
    EXPECT_NE(rules, SoftwareRules({}, {cafeComposed, "/Applications/Caff.app"}));
    // A write and read keeps the decomposed spelling as it was given.
    EXPECT_EQ(read(textOf(rules.data())).direct(), rules.direct());
    // The same application in both lists is an overlap even when the two spellings differ in
    // bytes.
    EXPECT_EQ(test::systemRoutingErrorOf([] { SoftwareRules({cafeComposed}, {cafeDecomposed}); }),
              SystemRoutingError::policy);
}

TEST(SoftwareRules, RefusesTooManyOverlappingOrInvalidPaths) {
    // 256 distinct paths fit in either list.
    Paths full;
    for (int i = 0; i < 256; ++i) {
        full.push_back("/Applications/App" + std::to_string(i) + ".app");
    }
    EXPECT_EQ(test::systemRoutingErrorOf([&] { SoftwareRules(full, {}); }), std::nullopt);
    EXPECT_EQ(test::systemRoutingErrorOf([&] { SoftwareRules({}, full); }), std::nullopt);
    Paths repeating = full;
    repeating.push_back(full.front());
    // 257 entries with one repeat are refused as policy.
    EXPECT_EQ(test::systemRoutingErrorOf([&] { SoftwareRules(repeating, {}); }), SystemRoutingError::policy);
    EXPECT_EQ(test::systemRoutingErrorOf([&] { SoftwareRules({}, repeating); }), SystemRoutingError::policy);

    // Counting and overlap come before the paths are checked.
    const Paths invalid(257, "/System/X.app");
    // 257 copies of an unacceptable path give policy, not application. Counting or repetition is
    // judged before the paths themselves.
    EXPECT_EQ(test::systemRoutingErrorOf([&] { SoftwareRules(invalid, {}); }), SystemRoutingError::policy);
    // An unacceptable path that sits in both lists is reported as an overlap, so overlap is also
    // checked before path validity.
    EXPECT_EQ(test::systemRoutingErrorOf([] { SoftwareRules({"/System/X.app"}, {"/System/X.app"}); }),
              SystemRoutingError::policy);
    EXPECT_EQ(test::systemRoutingErrorOf([] { SoftwareRules({"/Applications/A.app"}, {"/Applications/A.app"}); }),
              SystemRoutingError::policy);
    // A path under /System is refused as application.
    EXPECT_EQ(test::systemRoutingErrorOf([] { SoftwareRules({"/Applications/A.app"}, {"/System/X.app"}); }),
              SystemRoutingError::application);
    // A path with a trailing slash is refused as application.
    EXPECT_EQ(test::systemRoutingErrorOf([] { SoftwareRules({"/Applications/A.app/"}, {}); }),
              SystemRoutingError::application);
    // Invalid UTF-8 in both lists is an overlap. On its own in one list it is refused as
    // application.
    EXPECT_EQ(test::systemRoutingErrorOf([] { SoftwareRules({"/Applications/\xff.app"}, {"/Applications/\xff.app"}); }),
              SystemRoutingError::policy);
    EXPECT_EQ(test::systemRoutingErrorOf([] { SoftwareRules({}, {"/Applications/\xff.app"}); }),
              SystemRoutingError::application);
}

// setting returns new rules. true moves a path to direct, false moves it to dedicated, and nullopt
// removes it. Each result is sorted and revalidated, and the original is left unchanged.
TEST(SoftwareRules, SettingMovesRemovesAndRevalidates) {
    const SoftwareRules rules({"/Applications/D.app"}, {"/Applications/P.app", cafeComposed});

    const SoftwareRules moved = rules.setting("/Applications/P.app", true);
    EXPECT_EQ(moved.direct(), (Paths{"/Applications/D.app", "/Applications/P.app"}));
    EXPECT_EQ(moved.dedicated(), (Paths{cafeComposed}));

    // D joins the dedicated list and sorts between Café, which starts "Caf", and P.app.
    const SoftwareRules dedicated = rules.setting("/Applications/D.app", false);
    EXPECT_TRUE(dedicated.direct().empty());
    EXPECT_EQ(dedicated.dedicated(), (Paths{cafeComposed, "/Applications/D.app", "/Applications/P.app"}));

    // An equivalent spelling names the same application.
    const SoftwareRules automatic = rules.setting(cafeDecomposed, std::nullopt);
    EXPECT_EQ(automatic, SoftwareRules({"/Applications/D.app"}, {"/Applications/P.app"}));
    // Putting a path in the list it already occupies gives equal rules.
    EXPECT_EQ(rules.setting("/Applications/P.app", false), rules);

    // An unacceptable path is refused whichever list it would join.
    EXPECT_EQ(test::systemRoutingErrorOf([&] { rules.setting("/System/X.app", true); }),
              SystemRoutingError::application);
    EXPECT_EQ(test::systemRoutingErrorOf([&] { rules.setting("/System/X.app", false); }),
              SystemRoutingError::application);
    // Removing a path that is not present changes nothing and does not validate it.
    EXPECT_EQ(rules.setting("/System/X.app", std::nullopt), rules);
}

// path strips the leading "^" and the trailing "/Contents/" and removes one backslash before each
// escaped punctuation mark. Anything else, such as escaped letters or é, unescaped metacharacters,
// an escaped slash, extra anchors, or marks outside the path, throws policy. "^/Contents/" alone
// yields the empty path, since path does not judge folders.
TEST(SoftwareRules, PathFromExpression) {
    struct ExpressionCase {
        std::string expression;
        std::optional<std::string> path;
    };
    const ExpressionCase cases[] = {
        {R"(^/Applications/Foo Bar \(Beta\)\.app/Contents/)", "/Applications/Foo Bar (Beta).app"},
        {R"(^/Applications/\\\.\^\$\|\?\*\+\(\)\[\]\{\}\.app/Contents/)", R"(/Applications/\.^$|?*+()[]{}.app)"},
        {"^/Contents/", ""},
        // Each escaping backslash belongs to one scalar, whatever follows it.
        {R"(^/Applications/a\()" + combiningAcute + R"(\.app/Contents/)", "/Applications/a(" + combiningAcute + ".app"},
        {R"(^/Applications/a\\)" + combiningAcute + R"(\.app/Contents/)",
         "/Applications/a\\" + combiningAcute + ".app"},
        {R"(^/Applications/a\.)" + combiningAcute + R"(\.app/Contents/)", "/Applications/a." + combiningAcute + ".app"},
        // The grapheme-wise escaping left these unescaped; they are not
        // expressions the rules write.
        {"^/Applications/a(" + combiningAcute + R"(\.app/Contents/)", std::nullopt},
        {"^/Applications/a." + combiningAcute + R"(\.app/Contents/)", std::nullopt},
        {R"(^/Applications/\A\.app/Contents/)", std::nullopt},
        {R"(^/Applications/\)"
         "\xc3\xa9"
         R"(\.app/Contents/)",
         std::nullopt},
        {"^/Applications/A.app/Contents/", std::nullopt},
        {R"(/Applications/A\.app/Contents/)", std::nullopt},
        {R"(^/Applications/A\.app/Contents)", std::nullopt},
        {R"(^/Applications/A\.app/Contents/$)", std::nullopt},
        {R"(^/Applications/A\.app\/Contents/)", std::nullopt},
        {R"(^\/Contents/)", std::nullopt},
        {"^" + combiningAcute + R"(/Applications/A\.app/Contents/)", std::nullopt},
        {R"(^/Applications/A\.app/Contents/)" + combiningAcute, std::nullopt},
        {"^", std::nullopt},
        {"", std::nullopt},
        {"^/Applications/\xff/Contents/", std::nullopt},
    };
    for (const ExpressionCase& c : cases) {
        // Rows with a path must convert to it. The others must throw policy.
        if (c.path) {
            EXPECT_EQ(SoftwareRules::path(c.expression), *c.path) << c.expression;
        } else {
            EXPECT_EQ(test::systemRoutingErrorOf([&] { SoftwareRules::path(c.expression); }),
                      SystemRoutingError::policy)
                << c.expression;
        }
    }
}

// Each path must survive processPathExpression and then path unchanged. This includes backslashes,
// every regex metacharacter, and combining marks right after escaped characters.
TEST(SoftwareRules, ExpressionsRoundTrip) {
    const std::string paths[] = {
        "/Applications/Safari.app",
        "/Applications/Foo Bar (Beta).app",
        R"(/Applications/\.^$|?*+()[]{}.app)",
        "/Applications/a(" + combiningAcute + ").app",
        "/Applications/a." + combiningAcute + ".app",
        "/Applications/a\\" + combiningAcute + ".app",
        "/Applications/\\\\.app",
        cafeDecomposed,
    };
    for (const std::string& path : paths) {
        EXPECT_EQ(SoftwareRules::path(RoutedApplication::processPathExpression(path)), path) << path;
    }
    // The same paths survive the file.
    const SoftwareRules rules({}, Paths(std::begin(paths), std::end(paths)));
    EXPECT_EQ(read(textOf(rules.data())).dedicated(), rules.dedicated());
}

// These helpers navigate the parsed bothFile layout: the outer rule, then the inner rule at index
// 0 and the direct rule at index 1, and inside the inner rule the domain object at index 0 and the
// dedicated object at index 1.
json& outerRule(json& document) {
    return document["rules"][0];
}
json& innerRule(json& document) {
    return outerRule(document)["rules"][0];
}
json& directRule(json& document) {
    return outerRule(document)["rules"][1];
}
json& dedicatedRule(json& document) {
    return innerRule(document)["rules"][1];
}
json& domainRule(json& document) {
    return innerRule(document)["rules"][0];
}

// Each row changes one thing in a freshly parsed bothFile. The reader must refuse every document
// its writer would not produce, apart from layout and key order.
TEST(SoftwareRules, RefusesDocumentsItWouldNotWrite) {
    using Case = SystemRoutingError;
    struct DocumentCase {
        const char* name;
        void (*change)(json&);
        Case failure;
    };
    const DocumentCase cases[] = {
        {"unsorted paths",
         [](json& d) { std::swap(directRule(d)["process_path_regex"][0], directRule(d)["process_path_regex"][1]); },
         Case::policy},
        {"repeated path",
         [](json& d) {
             // The element is copied before the push_back because growing the array could move the
             // element it would otherwise refer to. The same applies to the copies in the rows
             // below.
             const json first = dedicatedRule(d)["process_path_regex"][0];
             dedicatedRule(d)["process_path_regex"].push_back(first);
         },
         Case::policy},
        {"no invert", [](json& d) { directRule(d).erase("invert"); }, Case::policy},
        {"invert false", [](json& d) { directRule(d)["invert"] = false; }, Case::policy},
        {"invert 1", [](json& d) { directRule(d)["invert"] = 1; }, Case::policy},
        {"version 2", [](json& d) { d["version"] = 2; }, Case::policy},
        {"version text", [](json& d) { d["version"] = "3"; }, Case::policy},
        // The proxy core reads the version as an integer.
        {"version 3.0", [](json& d) { d["version"] = 3.0; }, Case::policy},
        {"no version", [](json& d) { d.erase("version"); }, Case::policy},
        {"domains reordered",
         [](json& d) { std::swap(domainRule(d)["domain_suffix"][0], domainRule(d)["domain_suffix"][1]); },
         Case::policy},
        {"domain missing", [](json& d) { domainRule(d)["domain_suffix"].erase(0); }, Case::policy},
        {"domain added", [](json& d) { domainRule(d)["domain_suffix"].push_back("example.com"); }, Case::policy},
        {"extra top member", [](json& d) { d["extra"] = true; }, Case::policy},
        {"extra outer member", [](json& d) { outerRule(d)["invert"] = false; }, Case::policy},
        {"extra inner member", [](json& d) { innerRule(d)["extra"] = 1; }, Case::policy},
        {"extra domain member", [](json& d) { domainRule(d)["invert"] = false; }, Case::policy},
        {"extra dedicated member", [](json& d) { dedicatedRule(d)["invert"] = false; }, Case::policy},
        {"outer type", [](json& d) { outerRule(d)["type"] = "default"; }, Case::policy},
        {"outer mode", [](json& d) { outerRule(d)["mode"] = "or"; }, Case::policy},
        {"inner mode", [](json& d) { innerRule(d)["mode"] = "and"; }, Case::policy},
        {"two outer rules",
         [](json& d) {
             const json outer = outerRule(d);
             d["rules"].push_back(outer);
         },
         Case::policy},
        {"no outer rules", [](json& d) { d["rules"] = json::array(); }, Case::policy},
        {"rules not an array", [](json& d) { d["rules"] = outerRule(d); }, Case::policy},
        {"three outer elements",
         [](json& d) {
             const json direct = directRule(d);
             outerRule(d)["rules"].push_back(direct);
         },
         Case::policy},
        {"three inner elements",
         [](json& d) {
             const json dedicated = dedicatedRule(d);
             innerRule(d)["rules"].push_back(dedicated);
         },
         Case::policy},
        {"inner rule not an object", [](json& d) { outerRule(d)["rules"][0] = "rule"; }, Case::policy},
        {"inner rules missing", [](json& d) { innerRule(d).erase("rules"); }, Case::policy},
        {"lists swapped", [](json& d) { std::swap(directRule(d), dedicatedRule(d)); }, Case::policy},
        {"empty expression list", [](json& d) { directRule(d)["process_path_regex"] = json::array(); }, Case::policy},
        {"expression not text", [](json& d) { dedicatedRule(d)["process_path_regex"][0] = 1; }, Case::policy},
        {"expressions not a list",
         [](json& d) { dedicatedRule(d)["process_path_regex"] = "^\\/Applications\\/A\\.app\\/Contents\\/"; },
         Case::policy},
        {"escaped letter",
         [](json& d) { dedicatedRule(d)["process_path_regex"][0] = R"(^/Applications/\Ab\.app/Contents/)"; },
         Case::policy},
        {"unescaped dot",
         [](json& d) { dedicatedRule(d)["process_path_regex"][0] = "^/Applications/Ab.app/Contents/"; }, Case::policy},
        {"no caret", [](json& d) { dedicatedRule(d)["process_path_regex"][0] = R"(/Applications/Ab\.app/Contents/)"; },
         Case::policy},
        {"path in both lists",
         [](json& d) { dedicatedRule(d)["process_path_regex"][0] = directRule(d)["process_path_regex"][0]; },
         Case::policy},
        {"path outside the application folders",
         [](json& d) { dedicatedRule(d)["process_path_regex"][0] = R"(^/System/Ab\.app/Contents/)"; },
         Case::application},
        {"relative path",
         [](json& d) { dedicatedRule(d)["process_path_regex"][0] = R"(^x/Users/me/Applications/Ab\.app/Contents/)"; },
         Case::application},
        {"top level array", [](json& d) { d = json::array({d}); }, Case::policy},
        {"empty object", [](json& d) { d = json::object(); }, Case::policy},
    };
    for (const DocumentCase& c : cases) {
        // Each case gets its own parse of bothFile, so changes never carry into the next row.
        json document = json::parse(bothFile());
        c.change(document);
        EXPECT_EQ(test::systemRoutingErrorOf([&] { read(document.dump()); }), c.failure) << c.name;
    }
}

TEST(SoftwareRules, LayoutAndKeyOrderDoNotMatter) {
    // Compact, keys in another order, "/" unescaped.
    const std::string compact = json::parse(bothFile()).dump();
    EXPECT_EQ(read(compact), read(bothFile()));
    // The domains are joined by commas in their declared order, with no spaces.
    std::string domains;
    for (const auto& domain : AccessProfile::softwareDomains) {
        domains += (domains.empty() ? "\"" : ",\"") + std::string(domain) + "\"";
    }
    // Keys are out of alphabetical order, with loose spacing and only a dedicated list. A direct
    // object is absent, as in the dedicated-only fixture.
    const std::string reordered =
        R"({ "version": 3, "rules": [ { "rules": [ { "rules": [ { "domain_suffix": [)" + domains +
        R"(] }, { "process_path_regex": ["^/Applications/A\\.app/Contents/"] } ], "type": "logical", "mode": "or" } ],)"
        R"( "type": "logical", "mode": "and" } ] })";
    EXPECT_EQ(read(reordered), SoftwareRules({}, {"/Applications/A.app"}));
}

TEST(SoftwareRules, RefusesWhatIsNotJson) {
    // All of these throw JsonReadError. That includes the valid JSON scalars 3, "rules", true and
    // null, while an array or an empty object reaches the policy check instead.
    const std::string documents[] = {"", "{", "nul", "3", "\"rules\"", "true", "null", "{} {}", "{\"version\":3,}"};
    for (const std::string& document : documents) {
        EXPECT_THROW(read(document), JsonReadError) << document;
    }
}

TEST(SoftwareRules, SizeLimits) {
    // The empty file padded with spaces to exactly maximumFileBytes, 65536, still reads. One more
    // byte is refused as policy.
    std::string largest = emptyFile();
    largest.append(SoftwareRules::maximumFileBytes - largest.size(), ' ');
    ASSERT_EQ(largest.size(), 65536u);
    EXPECT_EQ(read(largest), SoftwareRules());
    EXPECT_EQ(test::systemRoutingErrorOf([&] { read(largest + " "); }), SystemRoutingError::policy);
    // Too large is refused before parsing: not a JSON error.
    EXPECT_EQ(test::systemRoutingErrorOf([] { read(std::string(65537, '{')); }), SystemRoutingError::policy);

    // Each path is over 600 bytes. Construction accepts them, but data() refuses because the
    // written file would pass the size limit, so the limit also applies when writing.
    Paths paths;
    for (int i = 0; i < 100; ++i) {
        paths.push_back("/Applications/" + std::string(600, 'a') + std::to_string(i) + ".app");
    }
    const SoftwareRules large(paths, {});
    EXPECT_EQ(test::systemRoutingErrorOf([&] { large.data(); }), SystemRoutingError::policy);
}

}  // namespace
}  // namespace talvo
