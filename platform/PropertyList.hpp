#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/Bytes.hpp"

namespace talvo {

// The property-list reader's or writer's failure. Callers that hand "the
// reader's error" on do so with this exception unchanged.
class PropertyListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class PropertyListFormat { xml, binary };

// One property-list value: the document model of every property list the
// system reads or writes (Info.plist, the core manifest, job definitions,
// profiles, proxy records, browser policy values). Reading accepts the XML
// and the binary ("bplist00") forms; writing produces either.
//
// Equality is the platform's object equality: dictionaries with the same
// keys and equal values, arrays element by element, strings, data and dates
// by value, and numbers by value whatever their kind, a Boolean counting as
// the number 1 or 0.
class PropertyList {
public:
    using Array = std::vector<PropertyList>;
    using Dictionary = std::map<std::string, PropertyList, std::less<>>;

    // Seconds since 2001-01-01 00:00:00 UTC, the property lists' own epoch.
    // The XML form keeps whole seconds only.
    struct Date {
        double sinceReferenceDate = 0;
        friend bool operator==(const Date&, const Date&) = default;
    };

    enum class Type { boolean, integer, real, string, data, date, array, dictionary };

    // The empty dictionary, the usual root of a property list.
    PropertyList();
    PropertyList(bool value);
    template <std::integral Integer>
    requires(!std::same_as<Integer, bool>) PropertyList(Integer value) : value_(normalInteger(value)) {}
    PropertyList(double value);
    PropertyList(std::string value);
    PropertyList(std::string_view value);
    PropertyList(const char* value);
    PropertyList(Bytes value);
    PropertyList(Date value);
    PropertyList(Array value);
    PropertyList(Dictionary value);

    // Reads a property list in XML or binary form. Throws PropertyListError
    // for data that is no property list.
    static PropertyList parse(BytesView data);

    // The largest property-list file read: a larger one is refused unread.
    static constexpr std::size_t largestFile = 1 << 20;

    // Reads a regular file and parses it. A missing or unreadable file,
    // something other than a regular file, or one larger than largestFile
    // throws std::system_error; its contents throw as parse() does.
    static PropertyList readFile(const std::filesystem::path& path);

    // Throws PropertyListError for what the form cannot hold: text that is
    // not UTF-8 or holds a NUL character, a date outside the writer's range.
    Bytes serialize(PropertyListFormat format) const;

    Type type() const noexcept;
    bool isNumber() const noexcept;  // an integer or a real; a Boolean is not

    // Typed reads: none (or a null pointer) when the value is of another
    // type, so a missing key and a wrong-typed value stay distinguishable.
    std::optional<bool> boolean() const noexcept;
    // A signed 64-bit integer; none for an unsigned value above its range.
    std::optional<std::int64_t> integer() const noexcept;
    // A non-negative integer of either range.
    std::optional<std::uint64_t> unsignedInteger() const noexcept;
    std::optional<double> real() const noexcept;
    // An integer or a real as a double.
    std::optional<double> number() const noexcept;
    const std::string* string() const noexcept;
    const Bytes* data() const noexcept;
    std::optional<Date> date() const noexcept;
    const Array* array() const noexcept;
    const Dictionary* dictionary() const noexcept;
    Dictionary* dictionary() noexcept;

    // The value of a key of a dictionary; null when this is no dictionary
    // or the key is absent.
    const PropertyList* find(std::string_view key) const noexcept;

    friend bool operator==(const PropertyList& left, const PropertyList& right) noexcept;

private:
    // Integers above the signed range keep their own alternative so an
    // unsigned value is never read back as a negative one.
    using Value = std::variant<bool, std::int64_t, std::uint64_t, double, std::string, Bytes, Date, Array, Dictionary>;

    template <std::integral Integer>
    static Value normalInteger(Integer value) {
        if constexpr (std::is_unsigned_v<Integer>) {
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::uint64_t>(value);
            }
        }
        return static_cast<std::int64_t>(value);
    }

    Value value_;
};

}  // namespace talvo
