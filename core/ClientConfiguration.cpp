// The proxy core's client configuration, written from an access profile.

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/AccessProfile.hpp"
#include "core/JsonWriter.hpp"
#include "core/Text.hpp"

namespace talvo {
namespace {

using nlohmann::json;

constexpr const char* localTag = "talvo-local";
constexpr const char* softwareTag = "talvo-software";
constexpr const char* proxyTag = "talvo-hy2-out";
constexpr const char* directTag = "talvo-direct";
constexpr const char* choicesTag = "talvo-software-choices";

// A local listener that speaks HTTP and SOCKS on one port.
json mixedInbound(const char* tag, int port) {
    return {{"listen", "127.0.0.1"}, {"listen_port", port}, {"tag", tag}, {"type", "mixed"}};
}

// A rule that sends what one listener receives, narrowed by `match`, to the node.
json proxyRule(const char* inbound, json match = json::object()) {
    match["action"] = "route";
    match["inbound"] = json::array({inbound});
    match["outbound"] = proxyTag;
    return match;
}

}  // namespace

Bytes AccessProfile::configurationData(bool softwareRouting, std::optional<std::string> applicationRuleFile) const {
    validate();
    if (applicationRuleFile && (!softwareRouting || !applicationRuleFile->starts_with('/'))) {
        throw AccessCodeException(AccessCodeError::configuration);
    }

    json tls = {{"enabled", true}, {"server_name", tlsServerName_}};
    // Written as stored, trailing line break and all: the text was validated
    // in this form.
    if (!trimWhitespace(trustedCertificate_).empty()) {
        tls["certificate"] = trustedCertificate_;
    }
    const json proxy = {
        {"network", "tcp"}, {"password", password_}, {"server", server_},   {"server_port", serverPort_},
        {"tag", proxyTag},  {"tls", std::move(tls)}, {"type", "hysteria2"},
    };

    json document = {
        {"log", {{"level", "info"}, {"timestamp", true}}},
        {"inbounds", json::array({mixedInbound(localTag, 7890)})},
        {"outbounds", json::array({proxy})},
        {"route", {{"final", proxyTag}}},
    };

    if (softwareRouting) {
        document["inbounds"].push_back(mixedInbound(softwareTag, 7891));
        document["outbounds"].push_back({{"tag", directTag}, {"type", "direct"}});
        json route = {{"final", directTag}};
        if (applicationRuleFile) {
            route["find_process"] = true;
            route["rule_set"] = json::array({{
                {"format", "source"},
                {"path", *applicationRuleFile},
                {"tag", choicesTag},
                {"type", "local"},
            }});
            route["rules"] =
                json::array({proxyRule(localTag), proxyRule(softwareTag, {{"rule_set", json::array({choicesTag})}})});
        } else {
            json domains = json::array();
            for (const std::string_view domain : softwareDomains) {
                domains.push_back(std::string(domain));
            }
            route["rules"] = json::array({proxyRule(localTag), proxyRule(softwareTag, {{"domain_suffix", domains}})});
        }
        document["route"] = std::move(route);
    }

    try {
        return bytesOf(writeJson(document, JsonStyle::pretty));
    } catch (const std::invalid_argument&) {
        // A rule-set path that is not UTF-8; the writer's own message is not shown.
        throw AccessCodeException(AccessCodeError::configuration);
    }
}

}  // namespace talvo
