/*
 * Builds a proxy core configuration from an AccessProfile, parses it back, and checks which
 * outbound chooseOutbound picks for a given inbound listener and host. It also checks which source
 * address sourceAddressFor gives an outbound. The profiles point at a loopback server, and only
 * the server string changes between tests.
 */
#include <gtest/gtest.h>

#include "core/AccessProfile.hpp"
#include "standins/sing-box/CoreConfiguration.hpp"
#include "standins/sing-box/ProxyServer.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo::standin {
namespace {

// Every field except the server is fixed, so each case differs only in where the node is.
AccessProfile profile(std::string server) {
    return AccessProfile("t-01", std::move(server), 8443, "node.example", "", "203.0.113.7", "0123456789abcDEF",
                         "alice.w", "secret-password-Zq9");
}

// Round trip: configuration bytes become text, then JSON, then a CoreConfiguration, so the checks
// see what the core would read.
CoreConfiguration read(const Bytes& document) {
    return CoreConfiguration::parse(nlohmann::json::parse(textOf(document)));
}

TEST(ProxyCoreTest, SoftwareListenerSendsOnlyTheServicesDomainsThroughTheNode) {
    // Passing true with no rule-set path gives two mixed listeners: a local one and a software
    // one.
    auto configuration = read(profile("127.0.0.2").configurationData(true, std::nullopt));
    ASSERT_EQ(configuration.mixed.size(), 2u);
    struct Case {
        const char* inbound;
        const char* host;
        const char* outbound;
    };
    // The local listener sends every host through the node. The software listener sends only the
    // service domains through it. Matching ignores case (CLAUDE.AI) and goes by whole labels, so
    // notclaude.ai goes direct.
    const Case cases[] = {
        {"talvo-local", "example.com", "talvo-hy2-out"},       {"talvo-software", "example.com", "talvo-direct"},
        {"talvo-software", "api.openai.com", "talvo-hy2-out"}, {"talvo-software", "CLAUDE.AI", "talvo-hy2-out"},
        {"talvo-software", "notclaude.ai", "talvo-direct"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chooseOutbound(configuration, c.inbound, c.host), c.outbound) << c.host;
}

TEST(ProxyCoreTest, ChoicesRuleSetMatchesItsDomainsButNoProcess) {
    test::TempDir directory;
    // The rule set matches the claude.ai suffix or one app's process, and excludes another app's
    // process; a host-only lookup has no process, so only the domain part picks the node.
    auto rules = directory.write("rules.json", R"({"version": 3, "rules": [{"type": "logical", "mode": "and",
        "rules": [{"type": "logical", "mode": "or", "rules": [{"domain_suffix": ["claude.ai"]},
        {"process_path_regex": ["^/Applications/A\\.app/Contents/"]}]},
        {"invert": true, "process_path_regex": ["^/Applications/B\\.app/Contents/"]}]}]})");
    auto configuration = read(profile("127.0.0.2").configurationData(true, rules.string()));
    EXPECT_EQ(chooseOutbound(configuration, "talvo-software", "claude.ai"), "talvo-hy2-out");
    EXPECT_EQ(chooseOutbound(configuration, "talvo-software", "example.com"), "talvo-direct");
}

TEST(ProxyCoreTest, LeavesFromTheNodeOnlyWhenItIsALoopbackLiteral) {
    struct Case {
        Outbound outbound;
        const char* source;
    };
    // Only a hysteria2 outbound whose server is an IPv4 loopback literal gets that literal as its
    // source. Public literals, host names, the IPv6 loopback, direct outbounds and a socks
    // outbound on loopback all get an empty source.
    const Case cases[] = {
        {{"n", "hysteria2", "127.0.0.2", 8443}, "127.0.0.2"},
        {{"n", "hysteria2", "127.45.0.9", 8443}, "127.45.0.9"},
        {{"n", "hysteria2", "203.0.113.7", 8443}, ""},
        {{"n", "hysteria2", "node.example.net", 8443}, ""},
        {{"n", "hysteria2", "::1", 8443}, ""},
        {{"d", "direct", "", 0}, ""},
        {{"s", "socks", "127.0.0.1", 7890}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sourceAddressFor(c.outbound), c.source) << c.outbound.server;
}

}  // namespace
}  // namespace talvo::standin
