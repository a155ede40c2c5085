#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/SystemProxySettings.hpp"

namespace talvo {

// Which proxies are already active before the app changes anything: the
// enable flags of the system proxy settings (global or on any interface)
// and the proxy variables of the process environment. The app keeps the
// list as the receipt's routing findings. Keeps no state of its own.
class SystemProxyProbe {
public:
    // Name and value of each environment variable.
    using Environment = std::vector<std::pair<std::string, std::string>>;

    static constexpr std::string_view unavailableMarker = "SYSTEM_PROXY_READ_UNAVAILABLE";

    explicit SystemProxyProbe(std::shared_ptr<SystemProxySettings> settings,
                              std::function<Environment()> environment = processEnvironment);

    // This process's environment as it is now.
    static Environment processEnvironment();

    // The names of "HTTPEnable", "HTTPSEnable", "SOCKSEnable",
    // "ProxyAutoConfigEnable" and "ProxyAutoDiscoveryEnable", in that order,
    // that some inspected dictionary sets to a non-zero number; then the
    // names, spelled as in the environment and sorted, of the variables
    // HTTP_PROXY, HTTPS_PROXY and ALL_PROXY in any letter case whose values
    // are not blank. Settings that cannot be read, or are no dictionary:
    // only "SYSTEM_PROXY_READ_UNAVAILABLE". Never fails.
    std::vector<std::string> activeProxies() const;

private:
    const std::shared_ptr<SystemProxySettings> settings_;
    const std::function<Environment()> environment_;
};

}  // namespace talvo
