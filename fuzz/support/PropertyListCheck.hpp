#pragma once

#include "fuzz/support/FuzzTarget.hpp"
#include "platform/PropertyList.hpp"

namespace talvo::fuzz {

// Reads a property list; what it reads the writer writes, or refuses with
// the property-list error, and the binary form it writes reads back equal.
inline void checkPropertyList(BytesView input) {
    refusing<PropertyListError>([&] {
        const PropertyList value = PropertyList::parse(input);
        refusing<PropertyListError>([&] { value.serialize(PropertyListFormat::xml); });
        refusing<PropertyListError>([&] {
            const Bytes binary = value.serialize(PropertyListFormat::binary);
            require(PropertyList::parse(binary) == value, "a written binary property list reads back equal");
        });
    });
}

}  // namespace talvo::fuzz
