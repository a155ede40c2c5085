#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The stand-in proxy core's reading of its configuration: exactly the
// document shapes this system writes (the client configuration in its three
// variants and the routing core's), checked structurally. Every key must be
// known for its object, every type right, every tag unique and every
// reference resolved, the rule-set file present and well formed, and every
// regular expression must compile. Messages name keys, never values, so a
// password never reaches a log.
namespace talvo::standin {

class InvalidConfiguration : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct MixedInbound {
    std::string tag;
    std::string listen;
    int port = 0;
};

struct TunInbound {
    std::string tag;
    int mtu = 1500;
    std::vector<std::string> addresses;
    std::vector<std::string> routes;
};

struct Outbound {
    std::string tag;
    std::string type;  // "hysteria2", "direct", "socks"
    std::string server;
    int serverPort = 0;
};

// A rule set, flattened to what the stand-in can match on: domain suffixes
// of rules that are not inverted. Process rules never match here.
struct RuleSet {
    std::string tag;
    std::vector<std::string> domainSuffixes;
};

struct RouteRule {
    std::string action;  // "route" or "reject"
    std::string outbound;
    std::vector<std::string> inbounds;
    std::vector<std::string> domainSuffixes;
    std::vector<std::string> ruleSets;
    bool ipIsPrivate = false;
    bool matchesProcessOrUser = false;  // conditions the stand-in cannot see
    std::string network;
};

struct CoreConfiguration {
    std::vector<MixedInbound> mixed;
    std::vector<TunInbound> tun;
    std::vector<Outbound> outbounds;
    std::vector<RuleSet> ruleSets;
    std::vector<RouteRule> rules;
    std::string finalOutbound;

    // Throws InvalidConfiguration.
    static CoreConfiguration parse(const nlohmann::json& document);
    static CoreConfiguration read(const std::filesystem::path& path);

    const Outbound* outbound(const std::string& tag) const;
};

}  // namespace talvo::standin
