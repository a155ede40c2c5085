/*
 * Reads, writes and validates the software connection's recovery record. encoded turns the record
 * into compact JSON with one base64 text per service, and decoded parses that form back through
 * member, integerOf and serviceDataOf, so any malformed member becomes a JsonReadError prefixed
 * "software-proxy-backup: ". load runs decoded, then checkShape, then checkContent; the order
 * matters, because checkContent looks up `applied` for every `before` service and relies on
 * checkShape having proved both hold the same services. checkContent recomputes each stored
 * dictionary with SoftwareProxy::appliedSettings and compares it with the decoded stored data.
 */
#include "TalvoMac/routing/SoftwareProxyBackup.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "TalvoMac/base/UserFacingError.hpp"
#include "TalvoMac/routing/SoftwareProxy.hpp"
#include "core/JsonReader.hpp"
#include "core/JsonWriter.hpp"
#include "core/Text.hpp"

namespace talvo {
namespace {

constexpr const char* incompleteSentence = "软件连接的恢复记录不完整。";
constexpr const char* absentNotEmptySentence = "恢复记录不完整。";
constexpr const char* appliedMismatchSentence = "软件连接的恢复记录与本应用不符。";
constexpr const char* previousMismatchSentence = "软件连接的旧版恢复记录与本应用不符。";

// Every structural fault of the JSON form is raised as JsonReadError, the same type the JSON
// reader throws, so callers see one kind of error for unreadable records.
[[noreturn]] void unreadable(const std::string& why) {
    throw JsonReadError("software-proxy-backup: " + why);
}

// A missing key throws; "previousApplied" is the only member read without this helper, because it
// may be left out.
const JsonValue& member(const JsonValue::Object& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        unreadable(std::string(key) + " is missing");
    }
    return found->second;
}

// Only exact integers pass. "2" and "2.0" give 2, while "2.5", NaN, infinities and values outside
// the int64 range are refused.
std::int64_t integerOf(const JsonValue& value, const char* key) {
    if (value.isNumber()) {
        const JsonNumber& number = value.number();
        std::int64_t integer = 0;
        if (number.isIntegerLiteral()) {
            const char* end = number.literal.data() + number.literal.size();
            // An integer literal that overflows int64, such as "9223372036854775808", fails here
            // with result_out_of_range and is refused; it does not fall through to the
            // floating-point branch.
            const auto [next, error] = std::from_chars(number.literal.data(), end, integer);
            if (error == std::errc() && next == end) {
                return integer;
            }
        } else if (std::trunc(number.value) == number.value && number.value >= -0x1p63 && number.value < 0x1p63) {
            // A whole number written with a fraction, as "2.0", still names an integer.
            return std::int64_t(number.value);
        }
    }
    unreadable(std::string(key) + " is not an integer");
}

// A non-string value and text that is not base64 both give nullopt and fail the same way. An empty
// object yields empty data, which only checkShape later refuses for `before`.
SoftwareProxyBackup::ServiceData serviceDataOf(const JsonValue& value, const char* key) {
    if (!value.isObject()) {
        unreadable(std::string(key) + " is not an object");
    }
    SoftwareProxyBackup::ServiceData data;
    for (const auto& [service, text] : value.object()) {
        auto bytes = text.isString() ? base64Decode(text.string()) : std::nullopt;
        if (!bytes) {
            unreadable(std::string(key) + " holds a value that is not base64 text");
        }
        data.emplace(service, std::move(*bytes));
    }
    return data;
}

// The inverse of serviceDataOf; the map's key order fixes the order of the members.
nlohmann::json jsonOf(const SoftwareProxyBackup::ServiceData& data) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [service, bytes] : data) {
        object[service] = base64Encode(bytes);
    }
    return object;
}

// Example: before {A,B}, applied {A,B}, absent [B] and previousApplied {A} under schema 2 passes.
// The same record under schema 1 fails, because previousApplied requires schema 2. previousApplied
// may cover only some of the services in `before`, but `applied` must have exactly the same
// services.
void checkShape(const SoftwareProxyBackup& record) {
    auto keysOf = [](const SoftwareProxyBackup::ServiceData& data) {
        std::set<std::string> keys;
        for (const auto& entry : data) {
            keys.insert(entry.first);
        }
        return keys;
    };
    const std::set<std::string> before = keysOf(record.before);
    const bool sound =
        (record.schema == 1 || record.schema == 2) && !record.before.empty() && keysOf(record.applied) == before &&
        std::all_of(record.absent.begin(), record.absent.end(),
                    [&](const std::string& service) { return before.contains(service); }) &&
        (!record.previousApplied ||
         (record.schema == 2 && std::all_of(record.previousApplied->begin(), record.previousApplied->end(),
                                            [&](const auto& entry) { return before.contains(entry.first); })));
    if (!sound) {
        throw UserFacingError(incompleteSentence);
    }
}

// Must run after checkShape: record.applied.at cannot throw only because the key sets were proved
// equal.
void checkContent(const SoftwareProxyBackup& record) {
    for (const auto& [service, data] : record.before) {
        const SoftwareProxy::Settings before = SoftwareProxy::decodedSettings(data);
        // absent is a vector, so it is searched linearly; a service recorded as absent must decode
        // to an empty dictionary.
        if (std::find(record.absent.begin(), record.absent.end(), service) != record.absent.end() && !before.empty()) {
            throw UserFacingError(absentNotEmptySentence);
        }
        // Computed before the stored value is decoded, so a refusal of
        // `before` is reported ahead of unreadable stored data.
        const SoftwareProxy::Settings expected = SoftwareProxy::appliedSettings(before, record.schema);
        if (expected != SoftwareProxy::decodedSettings(record.applied.at(service))) {
            throw UserFacingError(appliedMismatchSentence);
        }
        if (record.previousApplied) {
            if (const auto previous = record.previousApplied->find(service);
                previous != record.previousApplied->end()) {
                // previousApplied is always compared with the first-version dictionary, whatever
                // the record's schema, since it holds what schema 1 set.
                const SoftwareProxy::Settings firstVersion = SoftwareProxy::appliedSettings(before, 1);
                if (firstVersion != SoftwareProxy::decodedSettings(previous->second)) {
                    throw UserFacingError(previousMismatchSentence);
                }
            }
        }
    }
}

}  // namespace

// The "absent" array keeps the vector's order, and the member is omitted when there is no
// previousApplied, so decoded reads the result back as an equal record.
Bytes SoftwareProxyBackup::encoded() const {
    nlohmann::json object = {
        {"schema", schema}, {"before", jsonOf(before)}, {"applied", jsonOf(applied)}, {"absent", absent}};
    if (previousApplied) {
        object["previousApplied"] = jsonOf(*previousApplied);
    }
    return bytesOf(writeJson(object, JsonStyle::compact));
}

SoftwareProxyBackup SoftwareProxyBackup::decoded(BytesView json) {
    const JsonValue::Object object =
        readJsonObject(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
    SoftwareProxyBackup record;
    record.schema = integerOf(member(object, "schema"), "schema");
    record.before = serviceDataOf(member(object, "before"), "before");
    record.applied = serviceDataOf(member(object, "applied"), "applied");
    const JsonValue& absent = member(object, "absent");
    if (!absent.isArray()) {
        unreadable("absent is not an array");
    }
    for (const JsonValue& service : absent.array()) {
        if (!service.isString()) {
            unreadable("absent holds a value that is not text");
        }
        record.absent.push_back(service.string());
    }
    // A null "previousApplied" is treated the same as a missing one.
    if (const auto previous = object.find("previousApplied"); previous != object.end() && !previous->second.isNull()) {
        record.previousApplied = serviceDataOf(previous->second, "previousApplied");
    }
    return record;
}

// The absence of a file is the only case that yields none; a file that exists but fails any step
// throws, so callers can tell "no record" from "bad record".
std::optional<SoftwareProxyBackup> SoftwareProxyBackup::load(const PrivateFiles& files) {
    const auto bytes = files.read(filename);
    if (!bytes) {
        return std::nullopt;
    }
    SoftwareProxyBackup record = decoded(*bytes);
    checkShape(record);
    checkContent(record);
    return record;
}

}  // namespace talvo
