#include "standins/sing-box/CoreConfiguration.hpp"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "standins/support/Settings.hpp"

#include <initializer_list>
#include <regex>
#include <set>

namespace talvo::standin {

namespace {

using Json = nlohmann::json;

// Every failure goes through here, so each message has the form "where: why", for example
// "inbounds[1]: duplicate tag"; it never returns.
[[noreturn]] void refuse(const std::string& where, const std::string& why) {
    throw InvalidConfiguration(where + ": " + why);
}

// Rejects a non-object, then rejects any key not in `allowed`; a key that is missing is not an
// error here, so required or optional must catch that.
void onlyKeys(const Json& object, const std::string& where, std::initializer_list<const char*> allowed) {
    if (!object.is_object())
        refuse(where, "not an object");
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const char* name : allowed)
            if (key == name)
                known = true;
        if (!known)
            refuse(where, "unknown key \"" + key + "\"");
    }
}

// The pointer refers into `object` and stays valid only while the document it belongs to lives;
// null means the key is absent, which callers treat as "use the default".
const Json* optional(const Json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const Json& required(const Json& object, const std::string& where, const char* key) {
    auto found = object.find(key);
    if (found == object.end())
        refuse(where, std::string("missing \"") + key + "\"");
    return *found;
}

// A non-string is always refused; an empty string is refused unless `allowEmpty` is set, which
// only the hysteria2 password uses.
std::string text(const Json& value, const std::string& where, const char* key, bool allowEmpty = false) {
    if (!value.is_string())
        refuse(where, std::string("\"") + key + "\" is not a string");
    auto result = value.get<std::string>();
    if (!allowEmpty && result.empty())
        refuse(where, std::string("\"") + key + "\" is empty");
    return result;
}

bool boolean(const Json& value, const std::string& where, const char* key) {
    if (!value.is_boolean())
        refuse(where, std::string("\"") + key + "\" is not a Boolean");
    return value.get<bool>();
}

// The range is checked on the 64-bit value before it is narrowed, so a value such as 70000 for a
// port fails with "out of range" rather than wrapping.
int integer(const Json& value, const std::string& where, const char* key, long long low, long long high) {
    if (!value.is_number_integer())
        refuse(where, std::string("\"") + key + "\" is not an integer");
    auto number = value.get<long long>();
    if (number < low || number > high)
        refuse(where, std::string("\"") + key + "\" is out of range");
    return static_cast<int>(number);
}

// The array must be non-empty and every element must pass text, so an empty string anywhere in it
// is refused too.
std::vector<std::string> texts(const Json& value, const std::string& where, const char* key) {
    if (!value.is_array() || value.empty())
        refuse(where, std::string("\"") + key + "\" is not a non-empty array");
    std::vector<std::string> result;
    for (const auto& element : value)
        result.push_back(text(element, where, key));
    return result;
}

// Returns the matching text itself, so callers can store the chosen value, as with an outbound
// type or rule action.
std::string oneOf(const Json& value, const std::string& where, const char* key,
                  std::initializer_list<const char*> choices) {
    auto result = text(value, where, key);
    for (const char* choice : choices)
        if (result == choice)
            return result;
    refuse(where, std::string("\"") + key + "\" has an unknown value");
}

// A 16-byte buffer is large enough for either family; only literal addresses pass, so a host name
// such as "localhost" is refused.
bool isAddress(const std::string& candidate) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, candidate.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, candidate.c_str(), buffer) == 1;
}

bool isPrefix(const std::string& candidate) {
    auto slash = candidate.find('/');
    if (slash == std::string::npos)
        return false;
    std::string address = candidate.substr(0, slash);
    std::string length = candidate.substr(slash + 1);
    if (length.empty() || length.size() > 3 || length.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int bits = std::stoi(length);
    unsigned char buffer[16];
    if (::inet_pton(AF_INET, address.c_str(), buffer) == 1)
        return bits <= 32;
    if (::inet_pton(AF_INET6, address.c_str(), buffer) == 1)
        return bits <= 128;
    return false;
}

// Each expression is compiled with std::regex in ECMAScript mode only to prove it compiles; the
// compiled object is thrown away.
void checkRegularExpressions(const std::vector<std::string>& expressions, const std::string& where) {
    for (const auto& expression : expressions) {
        try {
            std::regex compiled(expression, std::regex::ECMAScript);
        } catch (const std::regex_error&) {
            refuse(where, "\"process_path_regex\" holds an expression that does not compile");
        }
    }
}

// Counts the PEM certificate blocks in the text, stopping at the first one that does not read; the
// BIO is freed before any refusal, because refuse throws.
void checkCertificate(const std::string& pem, const std::string& where) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio)
        refuse(where, "\"certificate\" cannot be read");
    int count = 0;
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_free(certificate);
        ++count;
    }
    BIO_free(bio);
    if (count == 0)
        refuse(where, "\"certificate\" holds no PEM certificate");
}

// A headless rule of a source rule set: a plain rule or a logical one.
void readHeadlessRule(const Json& rule, const std::string& where, RuleSet& set, bool inverted, int depth) {
    // The depth limit of 8 bounds the recursion over nested logical rules, so a hostile rule-set
    // file cannot exhaust the stack.
    if (depth > 8)
        refuse(where, "rules nested too deeply");
    if (!rule.is_object())
        refuse(where, "a rule is not an object");
    // A rule with a "type" key is logical: its "mode" is checked but not recorded, so the suffixes
    // of every plain rule inside it land in one flat list, whether the mode is "and" or "or".
    if (optional(rule, "type")) {
        onlyKeys(rule, where, {"type", "mode", "rules", "invert"});
        oneOf(required(rule, where, "type"), where, "type", {"logical"});
        oneOf(required(rule, where, "mode"), where, "mode", {"and", "or"});
        bool invert = false;
        if (auto value = optional(rule, "invert"))
            invert = boolean(*value, where, "invert");
        const Json& rules = required(rule, where, "rules");
        if (!rules.is_array() || rules.empty())
            refuse(where, "\"rules\" is not a non-empty array");
        for (const auto& inner : rules)
            readHeadlessRule(inner, where, set, inverted != invert, depth + 1);
        return;
    }
    onlyKeys(rule, where,
             {"domain", "domain_suffix", "domain_keyword", "domain_regex", "process_name", "process_path",
              "process_path_regex", "ip_cidr", "network", "port", "invert"});
    // A plain rule needs at least one condition; one holding only "invert" is refused as well as
    // an empty one.
    if (rule.empty() || (rule.size() == 1 && optional(rule, "invert")))
        refuse(where, "a rule without conditions");
    bool invert = inverted;
    if (auto value = optional(rule, "invert"))
        invert = inverted != boolean(*value, where, "invert");
    // Only domain suffixes of rules that end up not inverted are recorded; an inverted suffix list
    // is still validated but cannot be matched as "anything except".
    if (auto value = optional(rule, "domain_suffix")) {
        auto suffixes = texts(*value, where, "domain_suffix");
        if (!invert)
            set.domainSuffixes.insert(set.domainSuffixes.end(), suffixes.begin(), suffixes.end());
    }
    if (auto value = optional(rule, "domain"))
        texts(*value, where, "domain");
    if (auto value = optional(rule, "domain_keyword"))
        texts(*value, where, "domain_keyword");
    if (auto value = optional(rule, "domain_regex"))
        checkRegularExpressions(texts(*value, where, "domain_regex"), where);
    if (auto value = optional(rule, "process_name"))
        texts(*value, where, "process_name");
    if (auto value = optional(rule, "process_path"))
        texts(*value, where, "process_path");
    if (auto value = optional(rule, "process_path_regex"))
        checkRegularExpressions(texts(*value, where, "process_path_regex"), where);
    if (auto value = optional(rule, "ip_cidr"))
        for (const auto& prefix : texts(*value, where, "ip_cidr"))
            if (!isPrefix(prefix))
                refuse(where, "\"ip_cidr\" holds something that is not a prefix");
    if (auto value = optional(rule, "network"))
        oneOf(*value, where, "network", {"tcp", "udp"});
    if (auto value = optional(rule, "port"))
        for (const auto& port : *value)
            integer(port, where, "port", 0, 65535);
}

// The entry must be a local source rule set with an absolute path; its file is then read and every
// top-level rule is flattened into the returned set.
RuleSet readRuleSet(const Json& entry, const std::string& where) {
    onlyKeys(entry, where, {"type", "tag", "format", "path"});
    oneOf(required(entry, where, "type"), where, "type", {"local"});
    oneOf(required(entry, where, "format"), where, "format", {"source"});
    RuleSet set;
    set.tag = text(required(entry, where, "tag"), where, "tag");
    std::filesystem::path path = text(required(entry, where, "path"), where, "path");
    if (!path.is_absolute())
        refuse(where, "\"path\" is not absolute");
    auto content = readTextFile(path);
    if (!content)
        refuse(where, "the rule-set file cannot be read");
    // Parsing with no callback and exceptions off yields a discarded value instead of throwing,
    // which is turned into a "not JSON" refusal.
    Json document = Json::parse(*content, nullptr, false);
    // Messages about the file's contents carry this suffix, so they can be told apart from
    // messages about the entry that names the file.
    const std::string file = where + " (rule-set file)";
    if (document.is_discarded())
        refuse(file, "not JSON");
    onlyKeys(document, file, {"version", "rules"});
    integer(required(document, file, "version"), file, "version", 1, 3);
    const Json& rules = required(document, file, "rules");
    if (!rules.is_array())
        refuse(file, "\"rules\" is not an array");
    for (const auto& rule : rules)
        readHeadlessRule(rule, file, set, false, 0);
    return set;
}

}  // namespace

// A linear search by tag; the pointer stays valid only while the outbounds vector is not changed.
const Outbound* CoreConfiguration::outbound(const std::string& tag) const {
    for (const auto& candidate : outbounds)
        if (candidate.tag == tag)
            return &candidate;
    return nullptr;
}

CoreConfiguration CoreConfiguration::parse(const Json& document) {
    CoreConfiguration configuration;
    onlyKeys(document, "configuration", {"log", "inbounds", "outbounds", "route"});

    // The log section is validated but nothing in it is kept.
    if (auto log = optional(document, "log")) {
        onlyKeys(*log, "log", {"level", "timestamp", "disabled"});
        if (auto value = optional(*log, "level"))
            oneOf(*value, "log", "level", {"trace", "debug", "info", "warn", "error", "fatal", "panic"});
        if (auto value = optional(*log, "timestamp"))
            boolean(*value, "log", "timestamp");
        if (auto value = optional(*log, "disabled"))
            boolean(*value, "log", "disabled");
    }

    // Inbound tags are collected here so that route rules can later be checked to name only
    // existing inbounds.
    std::set<std::string> inboundTags;
    const Json& inbounds = required(document, "configuration", "inbounds");
    if (!inbounds.is_array() || inbounds.empty())
        refuse("inbounds", "not a non-empty array");
    for (std::size_t index = 0; index < inbounds.size(); ++index) {
        const Json& inbound = inbounds[index];
        const std::string where = "inbounds[" + std::to_string(index) + "]";
        if (!inbound.is_object())
            refuse(where, "not an object");
        // The type is read before onlyKeys runs, because it decides which keys are allowed; "type"
        // and "tag" are in both allowed lists.
        const std::string type = oneOf(required(inbound, where, "type"), where, "type", {"mixed", "tun"});
        const std::string tag = text(required(inbound, where, "tag"), where, "tag");
        if (!inboundTags.insert(tag).second)
            refuse(where, "duplicate tag");
        if (type == "mixed") {
            onlyKeys(inbound, where, {"type", "tag", "listen", "listen_port"});
            // "listen" must be a literal IPv4 or IPv6 address, never a host name;
            // startMixedInbounds relies on this when it builds the socket address.
            MixedInbound mixed{tag, text(required(inbound, where, "listen"), where, "listen"),
                               integer(required(inbound, where, "listen_port"), where, "listen_port", 1, 65535)};
            if (!isAddress(mixed.listen))
                refuse(where, "\"listen\" is not an address");
            configuration.mixed.push_back(mixed);
        } else {
            onlyKeys(inbound, where,
                     {"type", "tag", "address", "mtu", "auto_route", "strict_route", "route_address", "stack"});
            TunInbound tun;
            tun.tag = tag;
            tun.addresses = texts(required(inbound, where, "address"), where, "address");
            for (const auto& prefix : tun.addresses)
                if (!isPrefix(prefix))
                    refuse(where, "\"address\" holds something that is not a prefix");
            // When absent, the MTU keeps the struct's default of 1500; an explicit value must lie
            // between 576 and 65535.
            if (auto value = optional(inbound, "mtu"))
                tun.mtu = integer(*value, where, "mtu", 576, 65535);
            // auto_route, strict_route and stack are only type-checked; routes and addresses are
            // the only tun settings kept besides the MTU.
            if (auto value = optional(inbound, "auto_route"))
                boolean(*value, where, "auto_route");
            if (auto value = optional(inbound, "strict_route"))
                boolean(*value, where, "strict_route");
            if (auto value = optional(inbound, "route_address")) {
                tun.routes = texts(*value, where, "route_address");
                for (const auto& prefix : tun.routes)
                    if (!isPrefix(prefix))
                        refuse(where, "\"route_address\" holds something that is not a prefix");
            }
            if (auto value = optional(inbound, "stack"))
                oneOf(*value, where, "stack", {"system", "gvisor", "mixed"});
            configuration.tun.push_back(tun);
        }
    }

    // Outbound tags gathered here back the checks on "final" and on each rule's "outbound".
    std::set<std::string> outboundTags;
    const Json& outbounds = required(document, "configuration", "outbounds");
    if (!outbounds.is_array() || outbounds.empty())
        refuse("outbounds", "not a non-empty array");
    for (std::size_t index = 0; index < outbounds.size(); ++index) {
        const Json& outbound = outbounds[index];
        const std::string where = "outbounds[" + std::to_string(index) + "]";
        if (!outbound.is_object())
            refuse(where, "not an object");
        Outbound result;
        result.type = oneOf(required(outbound, where, "type"), where, "type", {"hysteria2", "direct", "socks"});
        result.tag = text(required(outbound, where, "tag"), where, "tag");
        if (!outboundTags.insert(result.tag).second)
            refuse(where, "duplicate tag");
        // A direct outbound takes no keys beyond type and tag; socks and hysteria2 both need a
        // server and a port from 1 to 65535.
        if (result.type == "direct") {
            onlyKeys(outbound, where, {"type", "tag"});
        } else if (result.type == "socks") {
            onlyKeys(outbound, where, {"type", "tag", "server", "server_port", "version", "network"});
            result.server = text(required(outbound, where, "server"), where, "server");
            result.serverPort = integer(required(outbound, where, "server_port"), where, "server_port", 1, 65535);
            if (auto value = optional(outbound, "version"))
                oneOf(*value, where, "version", {"4", "4a", "5"});
            if (auto value = optional(outbound, "network"))
                oneOf(*value, where, "network", {"tcp", "udp"});
        } else {
            onlyKeys(outbound, where, {"type", "tag", "server", "server_port", "password", "network", "tls"});
            result.server = text(required(outbound, where, "server"), where, "server");
            result.serverPort = integer(required(outbound, where, "server_port"), where, "server_port", 1, 65535);
            if (auto value = optional(outbound, "password"))
                text(*value, where, "password", true);
            if (auto value = optional(outbound, "network"))
                oneOf(*value, where, "network", {"tcp", "udp"});
            const std::string tlsWhere = where + ".tls";
            // For hysteria2 the tls object is required and "enabled" must be true; a present
            // certificate must hold at least one PEM certificate.
            const Json& tls = required(outbound, where, "tls");
            onlyKeys(tls, tlsWhere, {"enabled", "server_name", "certificate"});
            if (!boolean(required(tls, tlsWhere, "enabled"), tlsWhere, "enabled"))
                refuse(tlsWhere, "hysteria2 needs TLS enabled");
            if (auto value = optional(tls, "server_name"))
                text(*value, tlsWhere, "server_name");
            if (auto value = optional(tls, "certificate"))
                checkCertificate(text(*value, tlsWhere, "certificate"), tlsWhere);
        }
        configuration.outbounds.push_back(result);
    }

    const Json& route = required(document, "configuration", "route");
    onlyKeys(route, "route", {"rules", "final", "find_process", "rule_set", "auto_detect_interface"});
    if (auto value = optional(route, "find_process"))
        boolean(*value, "route", "find_process");
    if (auto value = optional(route, "auto_detect_interface"))
        boolean(*value, "route", "auto_detect_interface");
    // An explicit final must name an outbound; otherwise the first outbound is used, which always
    // exists because the outbounds array was already required to be non-empty.
    if (auto value = optional(route, "final")) {
        configuration.finalOutbound = text(*value, "route", "final");
        if (!outboundTags.count(configuration.finalOutbound))
            refuse("route", "\"final\" names no outbound");
    } else {
        configuration.finalOutbound = configuration.outbounds.front().tag;
    }
    // Rule sets are read before the rules, so each rule's "rule_set" references can be resolved
    // against these tags.
    std::set<std::string> ruleSetTags;
    if (auto sets = optional(route, "rule_set")) {
        if (!sets->is_array() || sets->empty())
            refuse("route", "\"rule_set\" is not a non-empty array");
        for (std::size_t index = 0; index < sets->size(); ++index) {
            RuleSet set = readRuleSet((*sets)[index], "route.rule_set[" + std::to_string(index) + "]");
            if (!ruleSetTags.insert(set.tag).second)
                refuse("route.rule_set", "duplicate tag");
            configuration.ruleSets.push_back(std::move(set));
        }
    }
    if (auto rules = optional(route, "rules")) {
        if (!rules->is_array())
            refuse("route", "\"rules\" is not an array");
        for (std::size_t index = 0; index < rules->size(); ++index) {
            const Json& rule = (*rules)[index];
            const std::string where = "route.rules[" + std::to_string(index) + "]";
            onlyKeys(rule, where,
                     {"action", "outbound", "inbound", "domain_suffix", "rule_set", "ip_is_private",
                      "process_path_regex", "user_id", "network"});
            RouteRule result;
            result.action = "route";
            // The action defaults to "route", which needs an existing outbound; a "reject" rule
            // must not name one.
            if (auto value = optional(rule, "action"))
                result.action = oneOf(*value, where, "action", {"route", "reject"});
            if (result.action == "route") {
                result.outbound = text(required(rule, where, "outbound"), where, "outbound");
                if (!outboundTags.count(result.outbound))
                    refuse(where, "\"outbound\" names no outbound");
            } else if (optional(rule, "outbound")) {
                refuse(where, "a rejecting rule names an outbound");
            }
            // Every condition key sets this flag, so a rule that only names an action and outbound
            // is refused as having no conditions.
            bool condition = false;
            if (auto value = optional(rule, "inbound")) {
                result.inbounds = texts(*value, where, "inbound");
                for (const auto& tag : result.inbounds)
                    if (!inboundTags.count(tag))
                        refuse(where, "\"inbound\" names no inbound");
                condition = true;
            }
            if (auto value = optional(rule, "domain_suffix")) {
                result.domainSuffixes = texts(*value, where, "domain_suffix");
                condition = true;
            }
            if (auto value = optional(rule, "rule_set")) {
                result.ruleSets = texts(*value, where, "rule_set");
                for (const auto& tag : result.ruleSets)
                    if (!ruleSetTags.count(tag))
                        refuse(where, "\"rule_set\" names no rule set");
                condition = true;
            }
            if (auto value = optional(rule, "ip_is_private")) {
                result.ipIsPrivate = boolean(*value, where, "ip_is_private");
                condition = true;
            }
            // Process paths and user ids are validated but not stored; the flag lets
            // chooseOutbound skip such rules, since it cannot see the connecting process.
            if (auto value = optional(rule, "process_path_regex")) {
                checkRegularExpressions(texts(*value, where, "process_path_regex"), where);
                result.matchesProcessOrUser = true;
                condition = true;
            }
            // User ids must fit an unsigned 32-bit value, 0 to 4294967295.
            if (auto value = optional(rule, "user_id")) {
                if (!value->is_array() || value->empty())
                    refuse(where, "\"user_id\" is not a non-empty array");
                for (const auto& uid : *value)
                    integer(uid, where, "user_id", 0, 4294967295LL);
                result.matchesProcessOrUser = true;
                condition = true;
            }
            if (auto value = optional(rule, "network")) {
                result.network = oneOf(*value, where, "network", {"tcp", "udp"});
                condition = true;
            }
            if (!condition)
                refuse(where, "a rule without conditions");
            configuration.rules.push_back(std::move(result));
        }
    }
    return configuration;
}

// Reading and JSON parsing failures are reported as InvalidConfiguration too, so callers handle
// one exception type for every way the file can be bad.
CoreConfiguration CoreConfiguration::read(const std::filesystem::path& path) {
    auto content = readTextFile(path);
    if (!content)
        throw InvalidConfiguration("the configuration file cannot be read");
    Json document = Json::parse(*content, nullptr, false);
    if (document.is_discarded())
        throw InvalidConfiguration("the configuration is not JSON");
    return parse(document);
}

}  // namespace talvo::standin
