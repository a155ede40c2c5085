#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Url.hpp"

namespace talvo {

// What the signed update feed decided for this installation, built only by
// the feed check. Only an `available` offer carries the installer's address,
// digest and size; every state but `notPublished` carries the version.
struct DesktopUpdateOffer {
    enum class State {
        notPublished,
        current,
        olderRelease,
        unsupportedSystem,
        migrationRequired,
        available,
    };

    State state = State::notPublished;
    // The release's version exactly as the feed wrote it.
    std::optional<std::string> version;
    std::optional<Url> downloadURL;
    // 64 lower-case hexadecimal digits.
    std::optional<std::string> sha256;
    std::optional<std::int64_t> bytes;

    // The sentence the update window shows for this offer.
    std::string detail() const;

    // The update model compares a fresh offer with the one on display.
    friend bool operator==(const DesktopUpdateOffer&, const DesktopUpdateOffer&) = default;
};

// A state's raw value is its case name; only the six names make a state.
std::string_view stateName(DesktopUpdateOffer::State state) noexcept;
std::optional<DesktopUpdateOffer::State> stateNamed(std::string_view name) noexcept;

}  // namespace talvo
