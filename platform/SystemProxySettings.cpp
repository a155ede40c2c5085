/*
 * Builds the system proxy dictionary from the file-backed network preferences. The first enabled
 * service with an interface supplies the global settings, and every such service with a device
 * name adds its own settings under "__SCOPED__".
 */
#include "platform/SystemProxySettings.hpp"

#include <exception>
#include <utility>

#include "platform/NetworkPreferences.hpp"

namespace talvo {

StoredSystemProxySettings::StoredSystemProxySettings(std::filesystem::path directory)
    : directory_(std::move(directory)) {}

std::optional<PropertyList> StoredSystemProxySettings::current() noexcept {
    try {
        const auto services = FileNetworkPreferences(directory_).appliedServices();
        if (!services) {
            return std::nullopt;
        }
        std::optional<PropertyList::Dictionary> global;
        PropertyList::Dictionary scoped;
        for (const auto& [service, proxies] : *services) {
            if (!service.enabled || !service.hasInterface) {
                continue;
            }
            const PropertyList::Dictionary settings =
                proxies && proxies->dictionary() ? *proxies->dictionary() : PropertyList::Dictionary();
            // Services come in the store's order. Only the first one that qualifies becomes
            // global; the later ones reach only the scoped map.
            if (!global) {
                global = settings;
            }
            if (service.deviceName) {
                scoped.emplace(*service.deviceName, settings);
            }
        }
        PropertyList::Dictionary result = global.value_or(PropertyList::Dictionary());
        if (!scoped.empty()) {
            // This is left out when no service has a device name, so only the global keys remain.
            result.insert_or_assign("__SCOPED__", PropertyList(std::move(scoped)));
        }
        return PropertyList(std::move(result));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace talvo
