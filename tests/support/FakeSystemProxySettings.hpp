#pragma once

#include <optional>

#include "platform/SystemProxySettings.hpp"

namespace talvo::test {

// System proxy settings that say whatever the test put in `settings`; none
// stands for settings the platform cannot read.
class FakeSystemProxySettings : public SystemProxySettings {
public:
    // Built in place: moving a default optional here trips a false
    // maybe-uninitialized warning of the compiler.
    FakeSystemProxySettings() : settings(std::in_place) {}
    explicit FakeSystemProxySettings(std::optional<PropertyList> settings) : settings(std::move(settings)) {}

    std::optional<PropertyList> current() noexcept override { return settings; }

    std::optional<PropertyList> settings;
};

}  // namespace talvo::test
