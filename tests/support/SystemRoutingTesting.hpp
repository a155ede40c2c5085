#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/SystemRoutingError.hpp"
#include "core/SystemRoutingPlan.hpp"
#include "tests/support/FailureCase.hpp"

namespace talvo::test {

// The SystemRoutingError case `action` throws, or none when it returns.
template <typename Action>
std::optional<SystemRoutingError> systemRoutingErrorOf(Action&& action) {
    return failureCase<SystemRoutingException>(std::forward<Action>(action));
}

// A valid plan of the desktop app for the user: Edge (at `edgePath`) and the
// app itself go direct.
inline SystemRoutingPlan desktopPlan(std::uint32_t owner,
                                     const std::string& edgePath = "/Applications/Microsoft Edge.app") {
    const std::string json = R"({"schema":2,"ownerUID":)" + std::to_string(owner) +
                             R"(,"applications":[],"directApplications":[)"
                             R"({"bundleIdentifier":"com.microsoft.edgemac","bundlePath":")" +
                             edgePath +
                             R"("},{"bundleIdentifier":"com.talvo.ip.prototype","bundlePath":"/Applications/Talvo IP.app"}]})";
    return SystemRoutingPlan::decode(viewOf(json));
}

}  // namespace talvo::test
