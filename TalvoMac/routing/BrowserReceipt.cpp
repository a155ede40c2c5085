/*
 * Converts the browser record to and from its JSON form and hashes profile bytes. json writes
 * policy values and the prepared profile as base64 text. fromJson reads them back through the
 * shared record helpers, and every malformed member ends in std::invalid_argument prefixed with
 * "browser record: ". preparedProfileMatches ties the prepared bytes to the record's hash,
 * identifier and UUID.
 */
#include "TalvoMac/routing/BrowserReceipt.hpp"

#include <stdexcept>

#include "TalvoMac/base/RecordJson.hpp"
#include "core/Sha256.hpp"
#include "core/Text.hpp"
#include "platform/PropertyList.hpp"

namespace talvo {
namespace {

constexpr const char* record = "browser record";

// Every read failure in this file comes through here, so all its messages share the same prefix.
[[noreturn]] void refuse(const std::string& why) {
    throw std::invalid_argument(std::string(record) + ": " + why);
}

// Expects a JSON string; callers pass only members that optionalMember has already found to be
// strings. Text that is not base64 is refused, naming the member.
Bytes bytesFrom(const nlohmann::json& text, const char* key) {
    auto bytes = base64Decode(text.get<std::string>());
    if (!bytes) {
        refuse(std::string(key) + " is not base64 text");
    }
    return std::move(*bytes);
}

// Unlike the optional members, a missing Boolean is refused, not defaulted to false.
bool booleanOf(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_boolean()) {
        refuse(std::string(key) + " is not a Boolean");
    }
    return found->get<bool>();
}

PolicySnapshot snapshotFrom(const nlohmann::json& object) {
    if (!object.is_object()) {
        refuse("a policy snapshot is not an object");
    }
    PolicySnapshot snapshot;
    snapshot.domain = recordString(object, "domain", record);
    snapshot.key = recordString(object, "key", record);
    // A missing or null value leaves the snapshot without a value, which the policy checks treat
    // as different from any present value.
    if (const auto* value = optionalMember(object, "value", &nlohmann::json::is_string, record)) {
        snapshot.value = bytesFrom(*value, "value");
    }
    snapshot.forced = booleanOf(object, "forced");
    return snapshot;
}

}  // namespace

// The hash covers the exact bytes, so a byte-level change to the profile changes the hash even
// when the decoded content is the same.
std::string profileHashOf(BytesView profile) {
    return hexString(sha256Digest(profile));
}

bool BrowserReceipt::preparedProfileMatches() const noexcept {
    // The hash is checked first, so bytes that do not belong to the record are refused without
    // being parsed.
    if (!preparedProfile || profileHashOf(*preparedProfile) != profileHash) {
        return false;
    }
    try {
        const PropertyList root = PropertyList::parse(*preparedProfile);
        const PropertyList* payloadIdentifier = root.find("PayloadIdentifier");
        const PropertyList* payloadUuid = root.find("PayloadUUID");
        return payloadIdentifier != nullptr && payloadIdentifier->string() != nullptr &&
               *payloadIdentifier->string() == identifier && payloadUuid != nullptr &&
               payloadUuid->string() != nullptr && *payloadUuid->string() == uuid;
    } catch (...) {
        return false;
    }
}

nlohmann::json BrowserReceipt::json() const {
    nlohmann::json snapshots = nlohmann::json::array();
    for (const PolicySnapshot& snapshot : before) {
        nlohmann::json entry = {{"domain", snapshot.domain}, {"key", snapshot.key}, {"forced", snapshot.forced}};
        // An absent value is left out rather than written as null; fromJson reads both as no
        // value.
        if (snapshot.value) {
            entry["value"] = base64Encode(*snapshot.value);
        }
        snapshots.push_back(std::move(entry));
    }
    nlohmann::json object = {{"identifier", identifier},
                             {"uuid", uuid},
                             {"before", std::move(snapshots)},
                             {"profileHash", profileHash},
                             {"pagesConfirmed", pagesConfirmed}};
    if (preparedProfile) {
        object["preparedProfile"] = base64Encode(*preparedProfile);
    }
    if (replacingProfileHash) {
        object["replacingProfileHash"] = *replacingProfileHash;
    }
    return object;
}

BrowserReceipt BrowserReceipt::fromJson(const nlohmann::json& object) {
    if (!object.is_object()) {
        refuse("not a JSON object");
    }
    BrowserReceipt receipt;
    receipt.identifier = recordString(object, "identifier", record);
    receipt.uuid = recordString(object, "uuid", record);
    const auto before = object.find("before");
    if (before == object.end() || !before->is_array()) {
        refuse("before is not an array");
    }
    // Snapshots keep their array order. verifyRestored compares the live policies with this list
    // by position.
    for (const auto& snapshot : *before) {
        receipt.before.push_back(snapshotFrom(snapshot));
    }
    receipt.profileHash = recordString(object, "profileHash", record);
    receipt.pagesConfirmed = booleanOf(object, "pagesConfirmed");
    if (const auto* prepared = optionalMember(object, "preparedProfile", &nlohmann::json::is_string, record)) {
        receipt.preparedProfile = bytesFrom(*prepared, "preparedProfile");
    }
    if (const auto* replacing = optionalMember(object, "replacingProfileHash", &nlohmann::json::is_string, record)) {
        receipt.replacingProfileHash = replacing->get<std::string>();
    }
    return receipt;
}

}  // namespace talvo
