#pragma once

#include <filesystem>
#include <optional>

#include "platform/PropertyList.hpp"
#include "platform/SystemPaths.hpp"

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

// The settings in effect in the network preferences store: the global ones
// are the Proxies configuration of the primary service (the first enabled
// service with an interface), and "__SCOPED__" holds that of every enabled
// service under its interface's device name. A service without a Proxies
// configuration that is a dictionary contributes the empty dictionary.
class StoredSystemProxySettings : public SystemProxySettings {
public:
    // `directory` is the network preferences store's.
    explicit StoredSystemProxySettings(
        std::filesystem::path directory = std::filesystem::path(paths::networkPreferencesDirectory));

    std::optional<PropertyList> current() noexcept override;

private:
    const std::filesystem::path directory_;
};

}  // namespace talvo
