#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/AccessProfile.hpp"
#include "core/JsonReader.hpp"

namespace talvo {
namespace {

const std::string ruleFile = "/Users/alice/Library/Application Support/TalvoIP/software-rules.json";

// A certificate whose base64 holds "/" and whose text ends with a line break,
// and a password holding "/", a control character, a quote and a backslash.
AccessProfile profile(std::string certificate = "-----BEGIN CERTIFICATE-----\nMAP///8=\n-----END CERTIFICATE-----\n") {
    return AccessProfile("hk-01", "node.example.net", 8443, "edge.example.net", std::move(certificate), "203.0.113.7",
                         "0123456789abcDEF", "alice.w", "pa/ss\x01word\"\\ 1234");
}

std::string configuration(bool softwareRouting, std::optional<std::string> applicationRuleFile) {
    return textOf(profile().configurationData(softwareRouting, std::move(applicationRuleFile)));
}

// The documents' fragments, each written out once, indented as they stand.
const std::string localInbound = R"json(
    {
      "listen" : "127.0.0.1",
      "listen_port" : 7890,
      "tag" : "talvo-local",
      "type" : "mixed"
    })json";

const std::string softwareInbound = R"json(
    {
      "listen" : "127.0.0.1",
      "listen_port" : 7891,
      "tag" : "talvo-software",
      "type" : "mixed"
    })json";

const std::string log = R"json(
  "log" : {
    "level" : "info",
    "timestamp" : true
  },)json";

const std::string proxyOutbound = R"json(
    {
      "network" : "tcp",
      "password" : "pa\/ss\u0001word\"\\ 1234",
      "server" : "node.example.net",
      "server_port" : 8443,
      "tag" : "talvo-hy2-out",
      "tls" : {
        "certificate" : "-----BEGIN CERTIFICATE-----\nMAP\/\/\/8=\n-----END CERTIFICATE-----\n",
        "enabled" : true,
        "server_name" : "edge.example.net"
      },
      "type" : "hysteria2"
    })json";

const std::string directOutbound = R"json(
    {
      "tag" : "talvo-direct",
      "type" : "direct"
    })json";

const std::string localRule = R"json(
      {
        "action" : "route",
        "inbound" : [
          "talvo-local"
        ],
        "outbound" : "talvo-hy2-out"
      })json";

const std::string plainDocument =
    "{\n  \"inbounds\" : [" + localInbound + "\n  ]," + log + "\n  \"outbounds\" : [" + proxyOutbound + R"json(
  ],
  "route" : {
    "final" : "talvo-hy2-out"
  }
})json";

const std::string softwareDocument = "{\n  \"inbounds\" : [" + localInbound + "," + softwareInbound + "\n  ]," + log +
                                     "\n  \"outbounds\" : [" + proxyOutbound + "," + directOutbound + R"json(
  ],
  "route" : {
    "final" : "talvo-direct",
    "rules" : [)json" + localRule + R"json(,
      {
        "action" : "route",
        "domain_suffix" : [
          "chatgpt.com",
          "openai.com",
          "oaistatic.com",
          "oaiusercontent.com",
          "anthropic.com",
          "claude.ai"
        ],
        "inbound" : [
          "talvo-software"
        ],
        "outbound" : "talvo-hy2-out"
      }
    ]
  }
})json";

const std::string choicesDocument = "{\n  \"inbounds\" : [" + localInbound + "," + softwareInbound + "\n  ]," + log +
                                    "\n  \"outbounds\" : [" + proxyOutbound + "," + directOutbound + R"json(
  ],
  "route" : {
    "final" : "talvo-direct",
    "find_process" : true,
    "rule_set" : [
      {
        "format" : "source",
        "path" : "\/Users\/alice\/Library\/Application Support\/TalvoIP\/software-rules.json",
        "tag" : "talvo-software-choices",
        "type" : "local"
      }
    ],
    "rules" : [)json" + localRule + R"json(,
      {
        "action" : "route",
        "inbound" : [
          "talvo-software"
        ],
        "outbound" : "talvo-hy2-out",
        "rule_set" : [
          "talvo-software-choices"
        ]
      }
    ]
  }
})json";

TEST(ClientConfiguration, ThreeVariantsByteForByte) {
    EXPECT_EQ(configuration(false, std::nullopt), plainDocument);
    EXPECT_EQ(configuration(true, std::nullopt), softwareDocument);
    EXPECT_EQ(configuration(true, ruleFile), choicesDocument);
}

TEST(ClientConfiguration, SameArgumentsSameBytes) {
    EXPECT_EQ(configuration(true, ruleFile), configuration(true, ruleFile));
    EXPECT_EQ(AccessProfile::softwareDomains.size(), 6u);
}

TEST(ClientConfiguration, RuleSetPathReadsBackUnchanged) {
    const JsonValue document = readJson(configuration(true, ruleFile));
    EXPECT_EQ(document.find("route")->find("rule_set")->array().at(0).find("path")->string(), ruleFile);
    EXPECT_EQ(document.find("outbounds")->array().at(0).find("password")->string(), "pa/ss\x01word\"\\ 1234");
}

TEST(ClientConfiguration, CertificateOnlyWhenThereIsOne) {
    for (const std::string certificate : {"", " \n\t\u3000"}) {
        const JsonValue document = readJson(textOf(profile(certificate).configurationData(false, std::nullopt)));
        const JsonValue& tls = *document.find("outbounds")->array().at(0).find("tls");
        EXPECT_EQ(tls.object().size(), 2u);
        EXPECT_EQ(tls.find("certificate"), nullptr);
    }
}

TEST(ClientConfiguration, RefusesArgumentsThatFitNoVariant) {
    struct Case {
        bool softwareRouting;
        std::string applicationRuleFile;
    };
    const Case cases[] = {
        {false, ruleFile},
        {false, "software-rules.json"},
        {true, "software-rules.json"},
        {true, "./software-rules.json"},
        {true, ""},
        {true, " /Users/alice/software-rules.json"},
        {true, "/Users/alice/\xFF.json"},
    };
    for (const Case& c : cases) {
        try {
            profile().configurationData(c.softwareRouting, c.applicationRuleFile);
            ADD_FAILURE() << c.applicationRuleFile << " accepted";
        } catch (const AccessCodeException& e) {
            EXPECT_EQ(e.error(), AccessCodeError::configuration) << c.applicationRuleFile;
            EXPECT_STREQ(e.what(), "无法生成客户端配置，当前设置尚未更改。");
        }
    }
}

}  // namespace
}  // namespace talvo
