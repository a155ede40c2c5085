#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "core/Bytes.hpp"
#include "core/JsonReader.hpp"
#include "core/RoutedApplication.hpp"
#include "core/RoutingIdentity.hpp"

namespace talvo {

// Whose traffic system routing sends through the exit and which of that
// user's applications it routes or leaves local. Plans are only ever read
// (from the routing store or a routing request) and validated as a whole;
// the routing core's configuration is produced only for a valid plan.
struct SystemRoutingPlan {
    // 1: route the listed applications; 2: route everything of the owner
    // except the two direct applications.
    std::int64_t schema = 0;
    std::uint32_t ownerUID = 0;
    std::vector<RoutedApplication> applications;
    std::optional<std::vector<RoutedApplication>> directApplications;

    // The TUN interface's IPv4 and IPv6 addresses.
    static constexpr std::array<std::string_view, 2> addresses = {"198.18.240.1/30", "fd6e:7e76:656e::1/126"};
    // The routes the TUN takes over: both address spaces, as two halves each.
    static constexpr std::array<std::string_view, 4> routePrefixes = {"0.0.0.0/1", "128.0.0.0/1", "::/1",
                                                                      "8000::/1"};
    // Microsoft Edge and this app, which default desktop routing keeps local.
    static constexpr std::array<std::string_view, 2> directApplicationIDs = {"com.microsoft.edgemac",
                                                                             RoutingIdentity::appID};

    // A validated schema-2 plan with no routed applications.
    static SystemRoutingPlan defaultDesktopRouting(std::uint32_t ownerUID,
                                                   std::vector<RoutedApplication> directApplications);

    bool usesDefaultDesktopRouting() const noexcept { return schema == 2; }

    // Throws SystemRoutingError::policy for a plan of the wrong schema,
    // owner or shape, ::application for an entry that breaks the rules of a
    // routed application. The first failing rule wins.
    void validate() const;

    // The routing core's configuration: pretty JSON with sorted keys and "/"
    // escaped. Validates first and throws what validate() throws.
    Bytes configurationData() const;

    // The JSON form: "schema", "ownerUID", "applications" and, when present,
    // "directApplications". Reading does not validate; a missing or null
    // "directApplications" reads as absent. Throws JsonReadError.
    nlohmann::json toJson() const;
    static SystemRoutingPlan fromJson(const JsonValue& value);

    // The JSON form as compact bytes with sorted keys, as the routing store
    // keeps it, and the reading of such bytes (JsonReadError).
    Bytes data() const;
    static SystemRoutingPlan decode(BytesView bytes);

    // An absent "directApplications" differs from an empty one.
    bool operator==(const SystemRoutingPlan&) const = default;
};

}  // namespace talvo
