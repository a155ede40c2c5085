#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// A 128-bit universally unique identifier. Records carry it as its
// 36-character text in upper case; reading accepts either case.
class Uuid {
public:
    using Octets = std::array<std::uint8_t, 16>;

    // The nil UUID, all zero.
    constexpr Uuid() noexcept = default;
    explicit constexpr Uuid(const Octets& octets) noexcept : octets_(octets) {}

    // A fresh random (version 4) identifier from the kernel's generator.
    // Throws std::system_error when no random bytes can be had.
    static Uuid random();

    // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in hexadecimal digits of either
    // case; anything else is none.
    static std::optional<Uuid> parse(std::string_view text);

    // The 36-character form in upper case.
    std::string text() const;

    const Octets& octets() const noexcept { return octets_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Octets octets_{};
};

}  // namespace talvo
