#include "core/SoftwareRules.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/AccessProfile.hpp"
#include "core/JsonReader.hpp"
#include "core/JsonWriter.hpp"
#include "core/RoutedApplication.hpp"
#include "core/SystemRoutingError.hpp"
#include "core/Text.hpp"
#include "core/Unicode.hpp"

namespace talvo {
namespace {

using nlohmann::json;

[[noreturn]] void refusePolicy() {
    throw SystemRoutingException(SystemRoutingError::policy);
}

constexpr std::string_view expressionStart = "^";
constexpr std::string_view expressionEnd = "/Contents/";

// The text canonically equivalent texts share. Paths that are not UTF-8 are
// refused later by the bundle-path rule; until then they stand for
// themselves, and no valid text can be equal to them.
std::string canonicalKey(const std::string& text) {
    return isValidUtf8(text) ? nfc(text) : text;
}

// The distinct paths in ascending order of their composed forms; of
// canonically equivalent paths the first one given is kept as it was given.
std::vector<std::string> distinctSorted(std::vector<std::string> paths) {
    struct Entry {
        std::string key;
        std::string path;
    };
    std::vector<Entry> entries;
    entries.reserve(paths.size());
    for (std::string& path : paths) {
        entries.push_back({nfc(path), std::move(path)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    const auto end =
        std::unique(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key == b.key; });
    std::vector<std::string> result;
    result.reserve(std::size_t(end - entries.begin()));
    for (auto entry = entries.begin(); entry != end; ++entry) {
        result.push_back(std::move(entry->path));
    }
    return result;
}

json expressions(const std::vector<std::string>& paths) {
    json list = json::array();
    for (const std::string& path : paths) {
        list.push_back(RoutedApplication::processPathExpression(path));
    }
    return list;
}

// The rule set: connections to the fixed domain suffixes or from a dedicated
// application, and not from a direct application.
json ruleSet(const std::vector<std::string>& direct, const std::vector<std::string>& dedicated) {
    json domains = json::array();
    for (const auto& domain : AccessProfile::softwareDomains) {
        domains.push_back(std::string(domain));
    }
    json anyOf = json::array();
    anyOf.push_back(json::object({{"domain_suffix", std::move(domains)}}));
    if (!dedicated.empty()) {
        anyOf.push_back(json::object({{"process_path_regex", expressions(dedicated)}}));
    }
    json allOf = json::array();
    allOf.push_back(json::object({{"type", "logical"}, {"mode", "or"}, {"rules", std::move(anyOf)}}));
    if (!direct.empty()) {
        allOf.push_back(json::object({{"process_path_regex", expressions(direct)}, {"invert", true}}));
    }
    json rules = json::array();
    rules.push_back(json::object({{"type", "logical"}, {"mode", "and"}, {"rules", std::move(allOf)}}));
    return json::object({{"version", 3}, {"rules", std::move(rules)}});
}

// The "rules" member of a rule, which must be an array of objects with
// between minimum and maximum elements.
const JsonValue::Array& nestedRules(const JsonValue& rule, std::size_t minimum, std::size_t maximum) {
    const JsonValue* member = rule.find("rules");
    if (member == nullptr || !member->isArray()) {
        refusePolicy();
    }
    const JsonValue::Array& rules = member->array();
    if (rules.size() < minimum || rules.size() > maximum) {
        refusePolicy();
    }
    for (const JsonValue& element : rules) {
        if (!element.isObject()) {
            refusePolicy();
        }
    }
    return rules;
}

// The paths of a rule that lists process-path expressions.
std::vector<std::string> pathsOf(const JsonValue& rule) {
    const JsonValue* member = rule.find("process_path_regex");
    if (member == nullptr || !member->isArray() || member->array().empty()) {
        refusePolicy();
    }
    std::vector<std::string> paths;
    for (const JsonValue& expression : member->array()) {
        if (!expression.isString()) {
            refusePolicy();
        }
        paths.push_back(SoftwareRules::path(expression.string()));
    }
    return paths;
}

}  // namespace

SoftwareRules::SoftwareRules(std::vector<std::string> direct, std::vector<std::string> dedicated) {
    if (direct.size() > maximumEntries || dedicated.size() > maximumEntries) {
        refusePolicy();
    }
    std::set<std::string> directKeys;
    for (const std::string& path : direct) {
        directKeys.insert(canonicalKey(path));
    }
    for (const std::string& path : dedicated) {
        if (directKeys.contains(canonicalKey(path))) {
            refusePolicy();
        }
    }
    for (const std::string& path : direct) {
        RoutedApplication::validateBundlePath(path);
    }
    for (const std::string& path : dedicated) {
        RoutedApplication::validateBundlePath(path);
    }
    direct_ = distinctSorted(std::move(direct));
    dedicated_ = distinctSorted(std::move(dedicated));
}

SoftwareRules::SoftwareRules(BytesView data) {
    // Refused before parsing, so an oversized file costs nothing.
    if (data.size() > maximumFileBytes) {
        refusePolicy();
    }
    const JsonValue document = readJson(textOf(data));
    // A lone number, text or literal is no document at all.
    if (!document.isObject() && !document.isArray()) {
        throw JsonReadError("the top level is neither an object nor an array");
    }
    const JsonValue::Array& outer = nestedRules(document, 1, 1);
    const JsonValue::Array& allOf = nestedRules(outer[0], 1, 2);
    const JsonValue::Array& anyOf = nestedRules(allOf[0], 1, 2);
    std::vector<std::string> direct = allOf.size() == 2 ? pathsOf(allOf[1]) : std::vector<std::string>{};
    std::vector<std::string> dedicated = anyOf.size() == 2 ? pathsOf(anyOf[1]) : std::vector<std::string>{};
    *this = SoftwareRules(std::move(direct), std::move(dedicated));
    // Whatever else the file says, or however it orders and repeats its
    // paths, it must be exactly the rule set of what was read.
    if (readJson(writeJson(ruleSet(direct_, dedicated_), JsonStyle::compact)) != document) {
        refusePolicy();
    }
}

SoftwareRules SoftwareRules::setting(std::string_view path, std::optional<bool> direct) const {
    const std::string key = canonicalKey(std::string(path));
    const auto withoutPath = [&key](const std::vector<std::string>& list) {
        std::vector<std::string> kept;
        std::copy_if(list.begin(), list.end(), std::back_inserter(kept),
                     [&key](const std::string& entry) { return canonicalKey(entry) != key; });
        return kept;
    };
    std::vector<std::string> newDirect = withoutPath(direct_);
    std::vector<std::string> newDedicated = withoutPath(dedicated_);
    if (direct.has_value()) {
        (*direct ? newDirect : newDedicated).emplace_back(path);
    }
    return SoftwareRules(std::move(newDirect), std::move(newDedicated));
}

Bytes SoftwareRules::data() const {
    const std::string text = writeJson(ruleSet(direct_, dedicated_), JsonStyle::pretty);
    if (text.size() > maximumFileBytes) {
        refusePolicy();
    }
    return bytesOf(text);
}

std::string SoftwareRules::path(std::string_view fromExpression) {
    if (!isValidUtf8(fromExpression) || !startsWithCanonically(fromExpression, expressionStart) ||
        !endsWithCanonically(fromExpression, expressionEnd)) {
        refusePolicy();
    }
    // Both ends are plain ASCII that nothing else is equivalent to, so they
    // are exactly these bytes.
    const std::size_t ends = expressionStart.size() + expressionEnd.size();
    const std::string_view escaped = fromExpression.size() > ends
                                         ? fromExpression.substr(expressionStart.size(), fromExpression.size() - ends)
                                         : std::string_view{};
    // Byte by byte is scalar by scalar: a backslash is ASCII and takes the
    // next byte, and the rest of a multi-byte scalar follows unchanged.
    std::string path;
    path.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '\\') {
            if (++i == escaped.size()) {
                refusePolicy();
            }
        }
        path += escaped[i];
    }
    if (RoutedApplication::processPathExpression(path) != fromExpression) {
        refusePolicy();
    }
    return path;
}

bool SoftwareRules::operator==(const SoftwareRules& other) const {
    const auto same = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const std::string& x, const std::string& y) {
            return canonicalKey(x) == canonicalKey(y);
        });
    };
    return same(direct_, other.direct_) && same(dedicated_, other.dedicated_);
}

}  // namespace talvo
