#pragma once

#include <optional>

#include "platform/SystemProxySettings.hpp"

namespace talvo::test {

// System proxy settings that say whatever the test put in `settings`; none
// stands for settings the platform cannot read.
class FakeSystemProxySettings : public SystemProxySettings {
public:
    explicit FakeSystemProxySettings(std::optional<PropertyList> settings = PropertyList())
        : settings(std::move(settings)) {}

    std::optional<PropertyList> current() noexcept override { return settings; }

    std::optional<PropertyList> settings;
};

}  // namespace talvo::test
