#pragma once

#include <optional>

#include "platform/PropertyList.hpp"

namespace talvo {

// The system proxy settings in force, as the network layer resolves them
// for every program: one dictionary of the global settings ("HTTPEnable",
// "HTTPProxy", "SOCKSEnable", ...), which may hold under "__SCOPED__" one
// dictionary per network interface. The Linux build reads them from the
// file-backed network preferences store; tests use a fake.
class SystemProxySettings {
public:
    virtual ~SystemProxySettings() = default;

    // The settings as the platform reports them, or none when they cannot
    // be read. Never throws.
    virtual std::optional<PropertyList> current() noexcept = 0;
};

}  // namespace talvo
