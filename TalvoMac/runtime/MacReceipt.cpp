/*
 * Converts the desktop receipt to and from compact JSON bytes. encoded always writes "schema" and
 * "serviceOwned" and adds each optional member only when it is set. decoded parses the bytes
 * through recordObject, checks the schema with schemaOf, requires a Boolean "serviceOwned", reads
 * each optional member through optionalMember with a type predicate, and checks every routing
 * finding itself. Its own refusals throw std::invalid_argument with the record name as a prefix.
 */
#include "TalvoMac/runtime/MacReceipt.hpp"

#include <cmath>
#include <stdexcept>

#include "TalvoMac/base/RecordJson.hpp"
#include "core/JsonWriter.hpp"

namespace talvo {
namespace {

constexpr const char* record = "receipt";

// Every refusal message starts with the record name, for example "receipt: schema is missing".
[[noreturn]] void refuse(const char* why) { throw std::invalid_argument(std::string(record) + ": " + why); }

std::int64_t schemaOf(const nlohmann::json& object) {
    const auto found = object.find("schema");
    if (found == object.end()) {
        refuse("schema is missing");
    }
    if (found->is_number_integer()) {
        // Large positive numbers are held as unsigned, and get<int64_t> would wrap 2^63 to a
        // negative value, so anything above INT64_MAX is refused first.
        if (found->is_number_unsigned() && found->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
            refuse("schema is out of range");
        }
        return found->get<std::int64_t>();
    }
    // A whole number written with a fraction, as "1.0", still names an integer.
    if (found->is_number_float()) {
        const double value = found->get<double>();
        // For example, 1.0 becomes 1, 1.5 fails the trunc test, and 1e19 fails the range test. NaN
        // fails because it never equals itself. The range is -2^63 inclusive to 2^63 exclusive
        // because -2^63 fits in int64_t and 2^63 does not.
        if (std::trunc(value) == value && value >= -0x1p63 && value < 0x1p63) {
            return std::int64_t(value);
        }
    }
    // Strings, Booleans, null, fractions and out-of-range floats all end here.
    refuse("schema is not an integer");
}

}  // namespace

Bytes MacReceipt::encoded() const {
    // Unset optional members are left out rather than written as null.
    nlohmann::json object = {{"schema", schema}, {"serviceOwned", serviceOwned}};
    if (configurationHash) {
        object["configurationHash"] = *configurationHash;
    }
    if (uninstalling) {
        object["uninstalling"] = *uninstalling;
    }
    if (componentsRemoved) {
        object["componentsRemoved"] = *componentsRemoved;
    }
    if (browser) {
        object["browser"] = browser->json();
    }
    if (routingFindings) {
        object["routingFindings"] = *routingFindings;
    }
    return bytesOf(writeJson(object, JsonStyle::compact));
}

MacReceipt MacReceipt::decoded(BytesView json) {
    const nlohmann::json object = recordObject(json, record);
    MacReceipt receipt;
    // Any integer is accepted here; readReceipt decides which schema it will take.
    receipt.schema = schemaOf(object);
    const auto owned = object.find("serviceOwned");
    // A missing key and a non-Boolean value get the same refusal.
    if (owned == object.end() || !owned->is_boolean()) {
        refuse("serviceOwned is not a Boolean");
    }
    receipt.serviceOwned = owned->get<bool>();
    if (const auto* hash = optionalMember(object, "configurationHash", &nlohmann::json::is_string, record)) {
        receipt.configurationHash = hash->get<std::string>();
    }
    if (const auto* flag = optionalMember(object, "uninstalling", &nlohmann::json::is_boolean, record)) {
        receipt.uninstalling = flag->get<bool>();
    }
    if (const auto* flag = optionalMember(object, "componentsRemoved", &nlohmann::json::is_boolean, record)) {
        receipt.componentsRemoved = flag->get<bool>();
    }
    if (const auto* browser = optionalMember(object, "browser", &nlohmann::json::is_object, record)) {
        receipt.browser = BrowserReceipt::fromJson(*browser);
    }
    if (const auto* findings = optionalMember(object, "routingFindings", &nlohmann::json::is_array, record)) {
        std::vector<std::string> markers;
        // One non-string entry rejects the whole receipt, so ["a", 3] fails. An empty array gives
        // a set but empty list, which is not the same as an absent one.
        for (const auto& marker : *findings) {
            if (!marker.is_string()) {
                refuse("a routing finding is not a string");
            }
            markers.push_back(marker.get<std::string>());
        }
        receipt.routingFindings = std::move(markers);
    }
    return receipt;
}

}  // namespace talvo
