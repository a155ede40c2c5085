/*
 * Reports proxies already in effect. activeProxies reads the current system proxy settings through
 * the injected SystemProxySettings and checks the five enable flags across the global dictionary
 * and its per-interface "__SCOPED__" dictionaries. It then appends the names of non-blank proxy
 * variables, taken from the injected environment function; by default that is processEnvironment,
 * which splits environ. Both sources are read afresh on every call.
 */
#include "TalvoMac/routing/SystemProxyProbe.hpp"

#include <algorithm>
#include <array>

#include "core/Text.hpp"

// POSIX's array of "NAME=value" strings, terminated by a null pointer, which processEnvironment
// walks.
extern char** environ;

namespace talvo {
namespace {

// The order of this array fixes the order of the flag markers in the result.
constexpr std::array<std::string_view, 5> enableKeys = {
    "HTTPEnable", "HTTPSEnable", "SOCKSEnable", "ProxyAutoConfigEnable", "ProxyAutoDiscoveryEnable",
};
// Matched against the uppercased name, so "http_proxy" counts as well.
constexpr std::array<std::string_view, 3> proxyVariables = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"};
constexpr std::string_view scopedKey = "__SCOPED__";

// The platform reads a flag as a number's truth value; a Boolean is a
// number there too. Text and every other type never enable anything.
bool isEnabled(const PropertyList* value) {
    if (value == nullptr) {
        return false;
    }
    // The Boolean is checked first. A number 2 enables the flag, 0 does not, and the text "1"
    // never does.
    if (const auto flag = value->boolean()) {
        return *flag;
    }
    if (const auto number = value->number()) {
        return *number != 0;
    }
    return false;
}

// The per-interface dictionaries, only when every scoped member is one.
std::vector<const PropertyList::Dictionary*> scopedDictionaries(const PropertyList::Dictionary& settings) {
    std::vector<const PropertyList::Dictionary*> found;
    const auto scoped = settings.find(scopedKey);
    if (scoped == settings.end() || scoped->second.dictionary() == nullptr) {
        return found;
    }
    for (const auto& [name, interface] : *scoped->second.dictionary()) {
        const auto* dictionary = interface.dictionary();
        // A single non-dictionary interface discards every scoped dictionary, which leaves only
        // the global one inspected.
        if (dictionary == nullptr) {
            return {};
        }
        found.push_back(dictionary);
    }
    return found;
}

bool isBlank(const std::string& value) {
    // Text that is not valid UTF-8 counts as not blank, so such a variable is still reported; " "
    // is blank and skipped.
    return isValidUtf8(value) ? trimWhitespace(value).empty() : false;
}

}  // namespace

SystemProxyProbe::SystemProxyProbe(std::shared_ptr<SystemProxySettings> settings,
                                   std::function<Environment()> environment)
    : settings_(std::move(settings)), environment_(std::move(environment)) {}

SystemProxyProbe::Environment SystemProxyProbe::processEnvironment() {
    Environment variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        // Entries without '=' are skipped. The value runs from the first '=' to the end, so
        // "A=b=c" gives the name A and the value "b=c".
        if (equals != std::string_view::npos) {
            variables.emplace_back(text.substr(0, equals), text.substr(equals + 1));
        }
    }
    return variables;
}

std::vector<std::string> SystemProxyProbe::activeProxies() const {
    // A null settings_, a failed read or a non-dictionary all return the marker alone, and the
    // environment is not consulted.
    const auto settings = settings_ ? settings_->current() : std::nullopt;
    const auto* global = settings ? settings->dictionary() : nullptr;
    if (global == nullptr) {
        return {std::string(unavailableMarker)};
    }

    std::vector<const PropertyList::Dictionary*> inspected = {global};
    if (!global->empty()) {
        const auto scoped = scopedDictionaries(*global);
        inspected.insert(inspected.end(), scoped.begin(), scoped.end());
    }
    std::vector<std::string> markers;
    for (const auto key : enableKeys) {
        // Each flag is reported at most once, however many dictionaries enable it.
        const bool enabled = std::any_of(inspected.begin(), inspected.end(), [&](const auto* dictionary) {
            const auto found = dictionary->find(key);
            return found != dictionary->end() && isEnabled(&found->second);
        });
        if (enabled) {
            markers.emplace_back(key);
        }
    }

    std::vector<std::string> variables;
    for (const auto& [name, value] : environment_()) {
        const std::string upper = asciiUppercase(name);
        const bool isProxy = std::find(proxyVariables.begin(), proxyVariables.end(), upper) != proxyVariables.end();
        if (isProxy && !isBlank(value)) {
            // Names keep the environment's spelling, so "http_proxy" and "HTTP_PROXY" are both
            // reported when both are set; the later unique step removes only exact repeats.
            variables.push_back(name);
        }
    }
    // The platform's view of the environment holds each name once.
    std::sort(variables.begin(), variables.end());
    variables.erase(std::unique(variables.begin(), variables.end()), variables.end());
    markers.insert(markers.end(), variables.begin(), variables.end());
    return markers;
}

}  // namespace talvo
