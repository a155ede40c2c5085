/*
 * Checks a system routing plan and turns it into the proxy core's configuration. A plan has one of
 * two schemas: schema 2 holds exactly the two directApplications named by directApplicationIDs,
 * and schema 1 holds up to maximumRoutedApplications routed applications. validate enforces these
 * rules; defaultDesktopRouting and configurationData call it, but fromJson and decode do not, so a
 * decoded plan must be validated before it is trusted. toJson, fromJson, data and decode carry the
 * plan's own fields, while configurationData writes the rendered configuration.
 */
#include "core/SystemRoutingPlan.hpp"

#include <algorithm>
#include <string>

#include "core/JsonWriter.hpp"
#include "core/RoutingJson.hpp"
#include "core/SystemRoutingError.hpp"
#include "core/Unicode.hpp"

namespace talvo {
namespace {

using nlohmann::json;

constexpr std::int32_t firstOrdinaryUser = 501;
constexpr std::size_t maximumRoutedApplications = 16;

[[noreturn]] void fail(SystemRoutingError error) { throw SystemRoutingException(error); }

// Compares every pair by canonical equivalence; each caller bounds the list first, so 16 entries
// mean at most 120 comparisons.
bool allDiffer(const std::vector<std::string>& texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        for (std::size_t j = i + 1; j < texts.size(); ++j) {
            if (canonicallyEqual(texts[i], texts[j])) {
                return false;
            }
        }
    }
    return true;
}

std::vector<std::string> pathsOf(const std::vector<RoutedApplication>& applications) {
    std::vector<std::string> paths;
    for (const auto& application : applications) {
        paths.push_back(application.bundlePath);
    }
    return paths;
}

// The process-path expressions of the applications in ascending order.
json sortedExpressions(const std::vector<RoutedApplication>& applications) {
    std::vector<std::string> expressions;
    for (const auto& application : applications) {
        expressions.push_back(application.processPathExpression());
    }
    // Sorting makes the configuration independent of the order in which the applications are
    // listed.
    std::sort(expressions.begin(), expressions.end(),
              [](const std::string& a, const std::string& b) { return canonicalLess(a, b); });
    return expressions;
}

json applicationsJson(const std::vector<RoutedApplication>& applications) {
    json array = json::array();
    for (const auto& application : applications) {
        array.push_back(application.toJson());
    }
    return array;
}

std::vector<RoutedApplication> applicationsFromJson(const JsonValue& value) {
    if (!value.isArray()) {
        throw JsonReadError("applications are not an array");
    }
    std::vector<RoutedApplication> applications;
    for (const JsonValue& element : value.array()) {
        applications.push_back(RoutedApplication::fromJson(element));
    }
    return applications;
}

}  // namespace

SystemRoutingPlan SystemRoutingPlan::defaultDesktopRouting(std::uint32_t ownerUID,
                                                           std::vector<RoutedApplication> directApplications) {
    SystemRoutingPlan plan;
    plan.schema = 2;
    plan.ownerUID = ownerUID;
    plan.directApplications = std::move(directApplications);
    plan.validate();
    return plan;
}

void SystemRoutingPlan::validate() const {
    // The cast turns a UID above the int32 range negative, so 4294967295 reads as -1 and is
    // refused along with every UID below firstOrdinaryUser.
    if (std::int32_t(ownerUID) < firstOrdinaryUser) {
        fail(SystemRoutingError::policy);
    }
    if (schema == 2) {
        // Schema 2 needs an empty applications list and directApplications present with exactly
        // two entries.
        if (!applications.empty() || !directApplications || directApplications->size() != 2) {
            fail(SystemRoutingError::policy);
        }
        const auto& first = (*directApplications)[0].bundleIdentifier;
        const auto& second = (*directApplications)[1].bundleIdentifier;
        const auto& [edge, app] = directApplicationIDs;
        // The two identifiers may appear in either order.
        if (!((canonicallyEqual(first, edge) && canonicallyEqual(second, app)) ||
              (canonicallyEqual(first, app) && canonicallyEqual(second, edge)))) {
            fail(SystemRoutingError::policy);
        }
        if (!allDiffer(pathsOf(*directApplications))) {
            fail(SystemRoutingError::policy);
        }
        for (const auto& application : *directApplications) {
            application.validate();
        }
        return;
    }
    if (schema == 1) {
        // The size bound is checked before allDiffer, which keeps the pairwise comparison small.
        if (directApplications || applications.empty() || applications.size() > maximumRoutedApplications) {
            fail(SystemRoutingError::policy);
        }
        if (!allDiffer(pathsOf(applications))) {
            fail(SystemRoutingError::policy);
        }
        std::vector<std::string> identifiers;
        for (const auto& application : applications) {
            // Lowercased first, so "com.example.App" and "com.example.app" count as duplicates and
            // are refused.
            identifiers.push_back(lowercased(application.bundleIdentifier));
        }
        if (!allDiffer(identifiers)) {
            fail(SystemRoutingError::policy);
        }
        for (const std::string& identifier : identifiers) {
            // No routed application may carry an identifier from RoutedApplication::alwaysLocal,
            // in any letter case.
            for (const std::string_view local : RoutedApplication::alwaysLocal) {
                if (canonicallyEqual(identifier, local)) {
                    fail(SystemRoutingError::policy);
                }
            }
        }
        for (const auto& application : applications) {
            application.validate();
        }
        return;
    }
    // Any other schema value, for example 0 or 3, is refused.
    fail(SystemRoutingError::policy);
}

Bytes SystemRoutingPlan::configurationData() const {
    // Validated here as well, so a decoded plan that was never checked cannot be rendered.
    validate();

    const json tun = {
        {"type", "tun"},
        {"tag", "talvo-application-routing"},
        {"address", addresses},
        {"mtu", 1400},
        {"auto_route", true},
        {"strict_route", false},
        {"route_address", routePrefixes},
        {"stack", "system"},
    };
    const json outbounds = json::array({
        {
            {"type", "socks"},
            {"tag", "existing-connection"},
            {"server", "127.0.0.1"},
            {"server_port", 7890},
            {"version", "5"},
            {"network", "tcp"},
        },
        {
            {"type", "direct"},
            {"tag", "local-network"},
        },
    });

    json rules = json::array();
    // Private destinations are listed first, ahead of the owner's rules.
    rules.push_back({{"ip_is_private", true}, {"action", "route"}, {"outbound", "local-network"}});
    // Only schema 2 plans have directApplications, whose processes go to the local network before
    // the owner's rules.
    if (directApplications) {
        rules.push_back({{"process_path_regex", sortedExpressions(*directApplications)},
                         {"action", "route"},
                         {"outbound", "local-network"}});
    }
    // The owner's processes (all of them, or only the routed applications):
    // UDP is refused, TCP leaves through the existing connection.
    json owner = {{"user_id", json::array({ownerUID})}};
    // Schema 1 narrows the owner's rules to the routed applications; under schema 2 they cover all
    // of the owner's processes.
    if (schema == 1) {
        owner["process_path_regex"] = sortedExpressions(applications);
    }
    // UDP and TCP rules are separate copies of the same owner match, differing only in network and
    // action.
    json udp = owner;
    udp["network"] = "udp";
    udp["action"] = "reject";
    json tcp = owner;
    tcp["network"] = "tcp";
    tcp["action"] = "route";
    tcp["outbound"] = "existing-connection";
    rules.push_back(std::move(udp));
    rules.push_back(std::move(tcp));

    // Traffic that matches no rule leaves through local-network, the route's final outbound.
    const json configuration = {
        {"log", {{"disabled", true}}},
        {"inbounds", json::array({tun})},
        {"outbounds", outbounds},
        {"route", {{"auto_detect_interface", true}, {"final", "local-network"}, {"rules", std::move(rules)}}},
    };
    return bytesOf(writeJson(configuration, JsonStyle::pretty));
}

nlohmann::json SystemRoutingPlan::toJson() const {
    json value = {
        {"schema", schema},
        {"ownerUID", ownerUID},
        {"applications", applicationsJson(applications)},
    };
    // directApplications is written only when present, so a schema 1 plan keeps the member absent
    // rather than empty.
    if (directApplications) {
        value["directApplications"] = applicationsJson(*directApplications);
    }
    return value;
}

SystemRoutingPlan SystemRoutingPlan::fromJson(const JsonValue& value) {
    SystemRoutingPlan plan;
    // Fields are stored as read, without validation; an unknown schema or a low UID survives until
    // validate runs.
    plan.schema = routing_json::signedInteger(routing_json::requiredMember(value, "schema"));
    plan.ownerUID = routing_json::unsigned32(routing_json::requiredMember(value, "ownerUID"));
    plan.applications = applicationsFromJson(routing_json::requiredMember(value, "applications"));
    plan.directApplications = routing_json::optional(value, "directApplications", applicationsFromJson);
    return plan;
}

Bytes SystemRoutingPlan::data() const { return bytesOf(writeJson(toJson(), JsonStyle::compact)); }

// The bytes must parse as a JSON object; the plan that results is not validated.
SystemRoutingPlan SystemRoutingPlan::decode(BytesView bytes) { return fromJson(routing_json::parseObject(bytes)); }

}  // namespace talvo
