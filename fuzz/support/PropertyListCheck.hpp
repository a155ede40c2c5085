#pragma once

#include <algorithm>
#include <cmath>

#include "fuzz/support/FuzzTarget.hpp"
#include "platform/PropertyList.hpp"

namespace talvo::fuzz {

// Equal as the platform compares values, except that a binary date may move
// by a microsecond: libplist keeps dates as whole microseconds and cuts the
// fraction off when it reads a binary date back.
inline bool sameAfterWriting(const PropertyList& read, const PropertyList& written) {
    if (read.date() && written.date()) {
        return std::abs(read.date()->sinceReferenceDate - written.date()->sinceReferenceDate) <= 1.5e-6;
    }
    if (read.array() && written.array()) {
        const auto& left = *read.array();
        const auto& right = *written.array();
        return left.size() == right.size() && std::equal(left.begin(), left.end(), right.begin(), sameAfterWriting);
    }
    if (read.dictionary() && written.dictionary()) {
        const auto& left = *read.dictionary();
        const auto& right = *written.dictionary();
        return left.size() == right.size() &&
               std::equal(left.begin(), left.end(), right.begin(), [](const auto& one, const auto& other) {
                   return one.first == other.first && sameAfterWriting(one.second, other.second);
               });
    }
    return read == written;
}

// Reads a property list; what it reads the writer writes, or refuses with
// the property-list error, and the binary form it writes reads back equal.
inline void checkPropertyList(BytesView input) {
    refusing<PropertyListError>([&] {
        const PropertyList value = PropertyList::parse(input);
        refusing<PropertyListError>([&] { value.serialize(PropertyListFormat::xml); });
        refusing<PropertyListError>([&] {
            const Bytes binary = value.serialize(PropertyListFormat::binary);
            require(sameAfterWriting(value, PropertyList::parse(binary)),
                    "a written binary property list reads back equal");
        });
    });
}

}  // namespace talvo::fuzz
