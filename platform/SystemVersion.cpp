#include "platform/SystemVersion.hpp"

#include <array>
#include <exception>
#include <string_view>

#include "core/Text.hpp"
#include "platform/PropertyList.hpp"

namespace talvo {
namespace {

constexpr std::string_view unknownVersion = "0.0.0";

// One to three "."-separated parts of ASCII digits, the missing ones zero.
// Nine digits at most per part keep every number within the feed's range.
std::string normalVersion(std::string_view text) {
    std::array<long, 3> parts{};
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view digits = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (count == parts.size() || digits.empty() || digits.size() > 9) {
            return std::string(unknownVersion);
        }
        long value = 0;
        for (char c : digits) {
            if (!isAsciiDigit(c)) {
                return std::string(unknownVersion);
            }
            value = value * 10 + (c - '0');
        }
        parts[count++] = value;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

}  // namespace

PlistSystemVersion::PlistSystemVersion(std::filesystem::path record) : record_(std::move(record)) {}

std::string PlistSystemVersion::text() const {
    try {
        const PropertyList record = PropertyList::readFile(record_);
        const PropertyList* version = record.find("ProductVersion");
        if (version != nullptr && version->string() != nullptr) {
            return normalVersion(*version->string());
        }
    } catch (const std::exception&) {
        // An unreadable record is an unknown system, not a failure of the
        // update check.
    }
    return std::string(unknownVersion);
}

}  // namespace talvo
