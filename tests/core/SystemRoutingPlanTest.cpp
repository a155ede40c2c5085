/*
 * Tests SystemRoutingPlan: how it reads plan JSON, how it validates a plan, the sing-box
 * configuration it produces, and how it encodes itself back to JSON. The helpers build plan text
 * from raw pieces, so one case can feed a schema, owner, routed list and optional direct list that
 * decoding accepts but validation must refuse. Schema 2 plans route the whole desktop and must
 * carry exactly the two direct entries defined below. Schema 1 plans route only the listed
 * applications. Each table case checks validate() and configurationData() against the same
 * expected error, since building the configuration validates first.
 */
#include "core/SystemRoutingPlan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/JsonReader.hpp"
#include "tests/support/SystemRoutingTesting.hpp"

namespace talvo {
namespace {

using test::systemRoutingErrorOf;

// Pastes the arguments into the JSON unescaped, so an identifier or path holding a quote or
// backslash would produce broken text; none of the values used here do.
std::string app(const std::string& identifier, const std::string& path) {
    return R"({"bundleIdentifier":")" + identifier + R"(","bundlePath":")" + path + R"("})";
}
// The two direct entries a schema-2 plan must hold; the table shows they pass only with these
// exact identifiers, in this case, under an application folder, and with distinct paths.
const std::string edge = app("com.microsoft.edgemac", "/Applications/Microsoft Edge.app");
const std::string talvo = app("com.talvo.ip.prototype", "/Applications/Talvo IP.app");

// Schema and owner go in as raw JSON tokens, so "2" becomes a number and out-of-range numbers such
// as 2147483648 reach the decoder unchanged; a nullopt direct list leaves out the key, while ""
// writes an empty array.
std::string plan(const std::string& schema, const std::string& owner, const std::string& applications,
                 const std::optional<std::string>& direct) {
    std::string text = R"({"schema":)" + schema + R"(,"ownerUID":)" + owner + R"(,"applications":[)" + applications + "]";
    if (direct) {
        text += R"(,"directApplications":[)" + *direct + "]";
    }
    return text + "}";
}

SystemRoutingPlan decode(const std::string& text) { return SystemRoutingPlan::decode(viewOf(text)); }

// Builds `count` distinct, comma-separated entries; for example, 2 gives com.example.tool0 at
// "/Applications/Tool 0.app" and com.example.tool1 at "/Applications/Tool 1.app", and 0 gives an
// empty string.
std::string ordinaryApplications(int count) {
    std::string list;
    for (int i = 0; i < count; ++i) {
        // A comma goes before every entry except the first, so the result can be placed straight
        // between the brackets that plan() writes.
        list += (i ? "," : "") + app("com.example.tool" + std::to_string(i),
                                     "/Applications/Tool " + std::to_string(i) + ".app");
    }
    return list;
}

// Expected output for a schema-2 plan with owner 501, compared as exact text: keys are sorted,
// separators are " : " and slashes are escaped as \/, so any change in how the configuration is
// written breaks the comparison. Private addresses and anything under either direct bundle's
// Contents folder go direct, the owner's UDP is rejected, and the owner's TCP goes through the
// SOCKS outbound.
const char* const desktopConfiguration = R"({
  "inbounds" : [
    {
      "address" : [
        "198.18.240.1\/30",
        "fd6e:7e76:656e::1\/126"
      ],
      "auto_route" : true,
      "mtu" : 1400,
      "route_address" : [
        "0.0.0.0\/1",
        "128.0.0.0\/1",
        "::\/1",
        "8000::\/1"
      ],
      "stack" : "system",
      "strict_route" : false,
      "tag" : "talvo-application-routing",
      "type" : "tun"
    }
  ],
  "log" : {
    "disabled" : true
  },
  "outbounds" : [
    {
      "network" : "tcp",
      "server" : "127.0.0.1",
      "server_port" : 7890,
      "tag" : "existing-connection",
      "type" : "socks",
      "version" : "5"
    },
    {
      "tag" : "local-network",
      "type" : "direct"
    }
  ],
  "route" : {
    "auto_detect_interface" : true,
    "final" : "local-network",
    "rules" : [
      {
        "action" : "route",
        "ip_is_private" : true,
        "outbound" : "local-network"
      },
      {
        "action" : "route",
        "outbound" : "local-network",
        "process_path_regex" : [
          "^\/Applications\/Microsoft Edge\\.app\/Contents\/",
          "^\/Applications\/Talvo IP\\.app\/Contents\/"
        ]
      },
      {
        "action" : "reject",
        "network" : "udp",
        "user_id" : [
          501
        ]
      },
      {
        "action" : "route",
        "network" : "tcp",
        "outbound" : "existing-connection",
        "user_id" : [
          501
        ]
      }
    ]
  }
})";

// The same document with the route rules of a schema-1 plan for owner 502.
const char* const routedRules = R"(    "rules" : [
      {
        "action" : "route",
        "ip_is_private" : true,
        "outbound" : "local-network"
      },
      {
        "action" : "reject",
        "network" : "udp",
        "process_path_regex" : [
          "^\/Applications\/Zeta \\(Beta\\)\\.app\/Contents\/",
          "^\/Users\/alice\/Applications\/A\\+B \\[x\\]\\.app\/Contents\/"
        ],
        "user_id" : [
          502
        ]
      },
      {
        "action" : "route",
        "network" : "tcp",
        "outbound" : "existing-connection",
        "process_path_regex" : [
          "^\/Applications\/Zeta \\(Beta\\)\\.app\/Contents\/",
          "^\/Users\/alice\/Applications\/A\\+B \\[x\\]\\.app\/Contents\/"
        ],
        "user_id" : [
          502
        ]
      }
    ]
  }
})";

TEST(SystemRoutingPlan, DefaultDesktopRoutingConfiguration) {
    // The app listed first: the expressions are still sorted, Edge's first.
    const SystemRoutingPlan desktop = decode(plan("2", "501", "", talvo + "," + edge));
    // A schema-2 plan reports default desktop routing; the schema-1 plan in the next test does
    // not.
    EXPECT_TRUE(desktop.usesDefaultDesktopRouting());
    EXPECT_EQ(textOf(desktop.configurationData()), desktopConfiguration);
}

// Two routed bundles, given out of path order, whose paths hold the regex metacharacters ( ) + [ ]
// and dots; the expected rules escape each of them with a backslash and list "/Applications/..."
// before "/Users/...". No rule sends these paths direct.
TEST(SystemRoutingPlan, RoutedApplicationsConfiguration) {
    const SystemRoutingPlan routed =
        decode(plan("1", "502",
                    app("com.example.b", "/Users/alice/Applications/A+B [x].app") + "," +
                        app("com.example.a", "/Applications/Zeta (Beta).app"),
                    std::nullopt));
    EXPECT_FALSE(routed.usesDefaultDesktopRouting());
    const std::string expected = desktopConfiguration;
    // Cuts the expected document just before its rules key. Inbounds, outbounds and the route
    // settings before the rules are the same under both schemas, so only the rule list and its
    // closing braces differ.
    const std::string head = expected.substr(0, expected.find("    \"rules\""));
    EXPECT_EQ(textOf(routed.configurationData()), head + routedRules);
}

// policy marks a rule about the whole plan and application marks a bad single entry; "owner 500
// with a broken entry" expecting policy shows that the owner check comes before entry checks. A
// routed list of 16 passes and 17 fails. An upper-case always-local identifier and identifiers
// that differ only in case are both still caught, so those comparisons ignore case. The direct
// identifiers, by contrast, must match in exact case.
TEST(SystemRoutingPlan, ValidationTable) {
    struct Case {
        const char* name;
        std::string json;
        std::optional<SystemRoutingError> error;
    };
    // An always-local identifier written in upper case; the case that uses it shows it is still
    // recognised and refused.
    const std::string wechat = app("COM.TENCENT.WECHAT", "/Applications/WeChat.app");
    const Case cases[] = {
        {"desktop routing for 501", plan("2", "501", "", edge + "," + talvo), std::nullopt},
        {"owner 500", plan("2", "500", "", edge + "," + talvo), SystemRoutingError::policy},
        {"owner 500 with a broken entry", plan("2", "500", "", edge + "," + app("x", "/tmp/x")),
         SystemRoutingError::policy},
        {"owner past the signed range", plan("2", "2147483648", "", edge + "," + talvo), SystemRoutingError::policy},
        {"three direct applications",
         plan("2", "501", "", edge + "," + talvo + "," + app("com.example.c", "/Applications/C.app")),
         SystemRoutingError::policy},
        {"one direct application", plan("2", "501", "", edge), SystemRoutingError::policy},
        {"no direct applications", plan("2", "501", "", std::nullopt), SystemRoutingError::policy},
        {"identifiers in another case",
         plan("2", "501", "",
              app("COM.MICROSOFT.EDGEMAC", "/Applications/Microsoft Edge.app") + "," +
                  app("com.talvo.ip.Prototype", "/Applications/Talvo IP.app")),
         SystemRoutingError::policy},
        {"Edge twice", plan("2", "501", "", edge + "," + app("com.microsoft.edgemac", "/Applications/Edge 2.app")),
         SystemRoutingError::policy},
        {"same path twice",
         plan("2", "501", "", edge + "," + app("com.talvo.ip.prototype", "/Applications/Microsoft Edge.app")),
         SystemRoutingError::policy},
        {"routed applications beside the direct ones", plan("2", "501", ordinaryApplications(1), edge + "," + talvo),
         SystemRoutingError::policy},
        {"Edge outside the application folders",
         plan("2", "501", "", app("com.microsoft.edgemac", "/opt/Microsoft Edge.app") + "," + talvo),
         SystemRoutingError::application},
        {"sixteen routed applications", plan("1", "501", ordinaryApplications(16), std::nullopt), std::nullopt},
        {"seventeen routed applications", plan("1", "501", ordinaryApplications(17), std::nullopt),
         SystemRoutingError::policy},
        {"no routed application", plan("1", "501", "", std::nullopt), SystemRoutingError::policy},
        {"an always-local application in upper case", plan("1", "501", wechat, std::nullopt),
         SystemRoutingError::policy},
        {"identifiers differing only in case",
         plan("1", "501",
              app("com.example.tool", "/Applications/A.app") + "," + app("COM.Example.Tool", "/Applications/B.app"),
              std::nullopt),
         SystemRoutingError::policy},
        {"same routed path twice",
         plan("1", "501",
              app("com.example.a", "/Applications/A.app") + "," + app("com.example.b", "/Applications/A.app"),
              std::nullopt),
         SystemRoutingError::policy},
        {"an empty direct list beside routed applications", plan("1", "501", ordinaryApplications(1), ""),
         SystemRoutingError::policy},
        {"a routed application with a bad identifier",
         plan("1", "501", ordinaryApplications(2) + "," + app("a", "/Applications/A.app"), std::nullopt),
         SystemRoutingError::application},
        {"schema 0", plan("0", "501", "", edge + "," + talvo), SystemRoutingError::policy},
        {"schema 3", plan("3", "501", ordinaryApplications(1), std::nullopt), SystemRoutingError::policy},
    };
    for (const auto& c : cases) {
        const SystemRoutingPlan subject = decode(c.json);
        // systemRoutingErrorOf gives the SystemRoutingError the call throws, or nothing, so each
        // case states whether the call must throw and which error.
        EXPECT_EQ(systemRoutingErrorOf([&] { subject.validate(); }), c.error) << c.name;
        EXPECT_EQ(systemRoutingErrorOf([&] { subject.configurationData(); }), c.error) << c.name;
    }
}

// Decoding checks only shape and types: an owner of 7 and a relative path are kept as read, and a
// null direct list reads as absent, just as a missing key does.
TEST(SystemRoutingPlan, ReadingIsStrictButDoesNotValidate) {
    // An invalid entry is held as read; only validation refuses it.
    const SystemRoutingPlan held =
        decode(R"({"schema":2,"ownerUID":7,"applications":[)" + app("x", "relative") + R"(],"directApplications":null})");
    EXPECT_EQ(held.ownerUID, 7u);
    ASSERT_EQ(held.applications.size(), 1u);
    EXPECT_EQ(held.applications[0].bundlePath, "relative");
    EXPECT_FALSE(held.directApplications.has_value());

    // Each text fails for one reason: a missing required key, a quoted or fractional schema, an
    // owner below 0 or at 4294967296 (one past the 32-bit unsigned range), applications as an
    // object, a direct entry without an identifier, a trailing comma, a top-level array, or empty
    // text.
    const char* const unreadable[] = {
        R"({"schema":2,"ownerUID":501})",
        R"({"schema":2,"applications":[]})",
        R"({"ownerUID":501,"applications":[]})",
        R"({"schema":"2","ownerUID":501,"applications":[]})",
        R"({"schema":2.5,"ownerUID":501,"applications":[]})",
        R"({"schema":2,"ownerUID":-1,"applications":[]})",
        R"({"schema":2,"ownerUID":4294967296,"applications":[]})",
        R"({"schema":2,"ownerUID":501,"applications":{}})",
        R"({"schema":2,"ownerUID":501,"applications":[],"directApplications":[{"bundlePath":"/Applications/A.app"}]})",
        R"({"schema":2,"ownerUID":501,"applications":[],})",
        R"([{"schema":2}])",
        "",
    };
    for (const char* text : unreadable) {
        EXPECT_THROW(decode(text), JsonReadError) << text;
    }
    // Unknown keys are ignored rather than refused.
    EXPECT_EQ(decode(R"({"schema":2,"ownerUID":501,"applications":[],"extra":1})").ownerUID, 501u);
}

// data() writes keys sorted, slashes escaped and an empty applications array, and decoding that
// output gives back an equal plan.
TEST(SystemRoutingPlan, JsonRoundTripAndEquality) {
    const SystemRoutingPlan desktop = decode(plan("2", "501", "", edge + "," + talvo));
    EXPECT_EQ(textOf(desktop.data()),
              R"({"applications":[],"directApplications":[{"bundleIdentifier":"com.microsoft.edgemac",)"
              R"("bundlePath":"\/Applications\/Microsoft Edge.app"},{"bundleIdentifier":"com.talvo.ip.prototype",)"
              R"("bundlePath":"\/Applications\/Talvo IP.app"}],"ownerUID":501,"schema":2})");
    EXPECT_EQ(SystemRoutingPlan::decode(desktop.data()), desktop);

    const SystemRoutingPlan routed = decode(plan("1", "501", ordinaryApplications(1), std::nullopt));
    // An absent direct list is left out of the output entirely rather than written as null.
    EXPECT_EQ(textOf(routed.data()).find("directApplications"), std::string::npos);
    EXPECT_EQ(SystemRoutingPlan::decode(routed.data()), routed);
    SystemRoutingPlan emptyDirect = routed;
    // A present but empty direct list is not equal to an absent one, matching the table, where
    // "[]" beside routed applications is refused.
    emptyDirect.directApplications.emplace();
    EXPECT_NE(emptyDirect, routed);
}

// The entries are taken from a decoded plan, then passed to the factory; a result equal to the
// decoded plan shows the factory produces the same schema-2 plan. A single entry throws policy, so
// the factory validates what it builds.
TEST(SystemRoutingPlan, DefaultDesktopRoutingIsValidatedOnCreation) {
    const auto [edgeApp, talvoApp] = [] {
        const SystemRoutingPlan read = decode(plan("2", "501", "", edge + "," + talvo));
        return std::pair{(*read.directApplications)[0], (*read.directApplications)[1]};
    }();
    const SystemRoutingPlan made = SystemRoutingPlan::defaultDesktopRouting(501, {edgeApp, talvoApp});
    EXPECT_EQ(made, decode(plan("2", "501", "", edge + "," + talvo)));
    EXPECT_EQ(systemRoutingErrorOf([&] { SystemRoutingPlan::defaultDesktopRouting(501, {edgeApp}); }),
              SystemRoutingError::policy);
}

}  // namespace
}  // namespace talvo
