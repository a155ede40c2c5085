#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// A 128-bit identifier of an operation or a temporary file. Fresh values are
// random version-4 UUIDs; the text form is the 8-4-4-4-12 form in upper-case
// hexadecimal, and parsing accepts either case so records written by other
// tools still read.
class Uuid {
public:
    using Octets = std::array<std::uint8_t, 16>;

    // The nil UUID (all zero); a placeholder until a real one is assigned.
    constexpr Uuid() noexcept = default;
    explicit constexpr Uuid(const Octets& octets) noexcept : octets_(octets) {}

    // A random version-4 UUID from the system's cryptographic generator.
    // Throws std::runtime_error when the generator fails.
    static Uuid random();

    // The 36-character 8-4-4-4-12 form, digits in either case; none for
    // anything else (braces, white space and a missing hyphen included).
    static std::optional<Uuid> parse(std::string_view text);

    // The 36-character form with upper-case digits.
    std::string text() const;

    const Octets& octets() const noexcept { return octets_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Octets octets_{};
};

}  // namespace talvo
