#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Authorizer.hpp"
#include "platform/PropertyList.hpp"
#include "platform/SystemPaths.hpp"

namespace talvo {

// The interface types of network services the system tells apart.
inline constexpr std::string_view wifiInterfaceType = "IEEE80211";
inline constexpr std::string_view ethernetInterfaceType = "Ethernet";

// One open preferences object over the system's network preferences: the
// network services with their interfaces and Proxies protocols. It reads the
// stored preferences once; changes are staged in it, stored by
// commitChanges() and put into effect by applyChanges(). Destroying it
// releases it; staged changes that were not committed are dropped.
class NetworkPreferencesSession {
public:
    // One network service as the preferences list it.
    struct Service {
        std::optional<std::string> id;
        bool enabled = false;
        bool hasInterface = false;
        // None when the service has no interface or the interface no type.
        std::optional<std::string> interfaceType;
        // The interface's device name ("en0"), when it has one.
        std::optional<std::string> deviceName;
        // Whether the service has a Proxies protocol at all.
        bool hasProxies = false;

        friend bool operator==(const Service&, const Service&) = default;
    };

    // A service's position in services(); valid until synchronize().
    using ServiceIndex = std::size_t;

    NetworkPreferencesSession() = default;
    virtual ~NetworkPreferencesSession() = default;
    NetworkPreferencesSession(const NetworkPreferencesSession&) = delete;
    NetworkPreferencesSession& operator=(const NetworkPreferencesSession&) = delete;

    // Takes the preferences lock, waiting for another holder without a
    // deadline, after obtaining the right to change the preferences. False
    // when the right or the lock cannot be had, and always for preferences
    // opened without authorization.
    virtual bool lock() = 0;
    // Releases a lock that lock() took.
    virtual void unlock() = 0;

    // Every network service, in the preferences' order; none when the list
    // cannot be read.
    virtual std::optional<std::vector<Service>> services() = 0;

    // The configuration of the service's Proxies protocol, staged changes
    // included; none when the protocol has no configuration (or there is no
    // such service or protocol).
    virtual std::optional<PropertyList> proxiesConfiguration(ServiceIndex service) = 0;

    // Stages a new configuration of the service's Proxies protocol; none
    // removes it. False when the service or its protocol does not exist.
    virtual bool setProxiesConfiguration(ServiceIndex service, const std::optional<PropertyList>& configuration) = 0;

    // Stores the staged changes; needs the lock. False on failure.
    virtual bool commitChanges() = 0;
    // Puts the stored preferences into effect. False on failure.
    virtual bool applyChanges() = 0;
    // Drops staged changes and cached values, so that the next reads see the
    // stored preferences.
    virtual void synchronize() = 0;
};

// Opens preferences objects over the system's network preferences under a
// client name. Tests use a fake that can fail each operation.
class NetworkPreferences {
public:
    virtual ~NetworkPreferences() = default;

    // For reading only; null when the preferences cannot be opened.
    virtual std::unique_ptr<NetworkPreferencesSession> open(std::string_view client) = 0;
    // For changing them with the given authorization, which must outlive the
    // session; null when the preferences cannot be opened.
    virtual std::unique_ptr<NetworkPreferencesSession> openAuthorized(std::string_view client,
                                                                      const Authorization& authorization) = 0;
};

// The Linux build's network preferences: a store of property-list files in
// one directory, every user may read it, and only who may write the directory
// (root, or the members of the group that owns it) may lock and change it.
//
//   "preferences.plist"          the stored preferences
//   "applied-preferences.plist"  the preferences in effect
//   "preferences.lock"           the lock, an exclusive flock(2); mode 0660
//                                in the directory's group, refused otherwise
//
// Both documents are a dictionary whose "NetworkServices" is an array of
// services: {"ServiceID": text, "Enabled": Boolean (missing: enabled),
// "Interface": {"Type": text, "DeviceName": text}, "Protocols": {"Proxies":
// {"Configuration": dictionary}}}. A service without "Protocols"/"Proxies"
// has no Proxies protocol; one without "Configuration" has no configuration.
class FileNetworkPreferences : public NetworkPreferences {
public:
    static constexpr std::string_view storedFile = "preferences.plist";
    static constexpr std::string_view appliedFile = "applied-preferences.plist";
    static constexpr std::string_view lockFile = "preferences.lock";

    explicit FileNetworkPreferences(
        std::filesystem::path directory = std::filesystem::path(paths::networkPreferencesDirectory));

    std::unique_ptr<NetworkPreferencesSession> open(std::string_view client) override;
    std::unique_ptr<NetworkPreferencesSession> openAuthorized(std::string_view client,
                                                              const Authorization& authorization) override;

    // A service in effect, with its Proxies configuration.
    struct AppliedService {
        NetworkPreferencesSession::Service service;
        std::optional<PropertyList> proxies;
    };
    // The services in effect; none when the applied state cannot be read.
    std::optional<std::vector<AppliedService>> appliedServices() const;

    const std::filesystem::path& directory() const noexcept { return directory_; }

private:
    const std::filesystem::path directory_;
};

}  // namespace talvo
