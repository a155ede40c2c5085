/*
 * Builds, checks and writes the browser configuration profile, a property list with one
 * preferences payload per browser, each forcing that browser's ProxySettings. prepare is the entry
 * point. For a new record it saves the record through saveRecord before materialize writes the
 * file, so this path never leaves a file without a record naming its hash. For an existing record,
 * rederive checks the stored bytes against the record and converts the older single-payload layout
 * into per-browser payloads, keeping the old file's hash in replacingProfileHash. materialize then
 * writes the new bytes, and prepare saves the record again without that hash.
 */
#include "TalvoMac/routing/BrowserProfile.hpp"

#include <utility>

#include "TalvoMac/base/UserFacingError.hpp"
#include "core/Text.hpp"
#include "core/Uuid.hpp"

namespace talvo {
namespace {

// prepare appends the lower-cased UUID to this prefix to form the profile identifier.
constexpr std::string_view identifierPrefix = "com.talvo.ip.prototype.";
constexpr std::string_view preferencesPayloadType = "com.apple.ManagedClient.preferences";

constexpr const char* unownedCopySentence = "发现未归属的描述文件副本，未覆盖；请先核对恢复记录。";
constexpr const char* modifiedSentence = "本人描述文件已被修改；未覆盖，请保留恢复记录。";
constexpr const char* incompleteSentence = "浏览器配置记录不完整；未覆盖，请保留恢复记录。";
constexpr const char* foreignLayoutSentence = "旧浏览器配置内容与本应用不符；未修改，请联系服务方。";
constexpr const char* missingSentence = "描述文件缺失且没有完整生成意图；未猜测或接管，请保留恢复记录。";

using Dictionary = PropertyList::Dictionary;

// The content of one domain in a payload: its proxy settings as the one
// forced preference.
PropertyList forcedPreferences(std::string_view domain) {
    // Builds the managed-client layout: "Forced" holds an array of one entry, and that entry's
    // mcx_preference_settings dictionary carries ProxySettings.
    const Dictionary settings{
        {"mcx_preference_settings", Dictionary{{"ProxySettings", BrowserProfile::proxySettings(domain)}}}};
    return Dictionary{{"Forced", PropertyList::Array{settings}}};
}

// Chrome's payload comes first, then Edge's. Each payload gets its own random PayloadUUID, so two
// calls give different bytes for the same identifier.
PropertyList::Array browserPayloads(std::string_view identifier) {
    return {BrowserProfile::browserPayload(BrowserProfile::chromeDomain, identifier),
            BrowserProfile::browserPayload(BrowserProfile::edgeDomain, identifier)};
}

// False for a missing key and for a non-text value, such as a number under the same key.
bool hasText(const PropertyList& root, std::string_view key, std::string_view expected) {
    const PropertyList* value = root.find(key);
    return value != nullptr && value->string() != nullptr && *value->string() == expected;
}

// Whether the root's payloads are the single-payload layout of earlier builds:
// one preferences payload holding exactly the two browser domains.
bool isSinglePayloadLayout(const PropertyList& root) {
    // Both levels must match. The outer content is an array of exactly one payload, and that
    // payload's content is a dictionary of exactly two keys, Chrome's and Edge's domains. The
    // current layout has two payloads, so it fails the size test here.
    const PropertyList* content = root.find("PayloadContent");
    if (content == nullptr || content->array() == nullptr || content->array()->size() != 1) {
        return false;
    }
    const PropertyList& payload = content->array()->front();
    const PropertyList* domains = payload.find("PayloadContent");
    if (!hasText(payload, "PayloadType", preferencesPayloadType) || domains == nullptr ||
        domains->dictionary() == nullptr || domains->dictionary()->size() != 2) {
        return false;
    }
    return domains->find(BrowserProfile::chromeDomain) != nullptr &&
           domains->find(BrowserProfile::edgeDomain) != nullptr;
}

}  // namespace

// Any domain other than chromeDomain gets direct, including one that names no browser.
Dictionary BrowserProfile::proxySettings(std::string_view domain) {
    if (domain == chromeDomain) {
        return {{"ProxyMode", "fixed_servers"}, {"ProxyServer", "127.0.0.1:7890"}};
    }
    return {{"ProxyMode", "direct"}};
}

// PayloadIdentifier is the profile identifier, a dot and the domain, e.g.
// "<identifier>.com.google.Chrome".
Dictionary BrowserProfile::browserPayload(std::string_view domain, std::string_view identifier) {
    return {
        {"PayloadType", preferencesPayloadType},
        {"PayloadVersion", 1},
        {"PayloadIdentifier", std::string(identifier) + "." + std::string(domain)},
        {"PayloadUUID", Uuid::random().text()},
        {"PayloadDisplayName", domain == chromeDomain ? "Chrome 专属出口" : "Edge 本地网络"},
        {"PayloadContent", Dictionary{{std::string(domain), forcedPreferences(domain)}}},
    };
}

BrowserReceipt BrowserProfile::prepare(const std::optional<BrowserReceipt>& existing,
                                       const std::vector<PolicySnapshot>& before, const PrivateFiles& files,
                                       const SaveRecord& saveRecord) {
    // First preparation. A profile file that exists without a record is refused, not adopted.
    if (!existing) {
        if (files.read(profileFile)) {
            throw UserFacingError(unownedCopySentence);
        }
        const std::string uuid = Uuid::random().text();
        // Only the identifier is lower-cased; PayloadUUID and the record's uuid keep the
        // generator's case.
        const std::string identifier = std::string(identifierPrefix) + asciiLowercase(uuid);
        const Dictionary root{
            {"PayloadType", "Configuration"},
            {"PayloadVersion", 1},
            {"PayloadIdentifier", identifier},
            {"PayloadUUID", uuid},
            {"PayloadDisplayName", "Talvo IP 浏览器配置"},
            {"PayloadDescription",
             "Chrome 使用专属出口，Edge 使用本地网络。安装后请重新打开浏览器。移除此配置可恢复原来的浏览器连接设置。"},
            {"PayloadScope", "User"},
            {"PayloadRemovalDisallowed", false},
            {"PayloadContent", browserPayloads(identifier)},
        };
        // The record keeps these exact XML bytes and their hash. Later checks compare stored
        // bytes, never a fresh build, because rebuilding would draw new payload UUIDs and give
        // other bytes.
        const Bytes profile = PropertyList(root).serialize(PropertyListFormat::xml);
        BrowserReceipt record{identifier, uuid, before, profileHashOf(profile), false, profile, std::nullopt};
        // Saved before the write. If the write fails, the next prepare finds a record with
        // preparedProfile and materialize writes the file from it. The reverse order would leave a
        // file with no record, which the branch above refuses.
        saveRecord(record);
        materialize(record, files);
        return record;
    }

    // An existing record is saved again only when rederive changed its hash, i.e. after a
    // conversion. Filling in a missing preparedProfile leaves the hash unchanged, so that alone is
    // not saved.
    BrowserReceipt record = rederive(*existing, files);
    if (record.profileHash != existing->profileHash) {
        saveRecord(record);
    }
    materialize(record, files);
    // The hash is cleared and saved only after materialize has written the converted bytes. An
    // interruption before this point leaves replacingProfileHash set, so the next run still
    // accepts the old file.
    if (record.replacingProfileHash) {
        record.replacingProfileHash.reset();
        saveRecord(record);
    }
    return record;
}

BrowserReceipt BrowserProfile::rederive(const BrowserReceipt& existing, const PrivateFiles& files) {
    // A stored file must hash either to the record or to the bytes that a conversion replaces.
    const auto stored = files.read(profileFile);
    Bytes base;
    if (stored) {
        const std::string storedHash = profileHashOf(*stored);
        if (storedHash != existing.profileHash && storedHash != existing.replacingProfileHash) {
            throw UserFacingError(modifiedSentence);
        }
        // The record's own prepared bytes take precedence. The stored file is used only when the
        // record has none.
        base = existing.preparedProfile.value_or(*stored);
    } else {
        if (!existing.preparedProfile) {
            throw UserFacingError(incompleteSentence);
        }
        base = *existing.preparedProfile;
    }
    // Whatever its source, base must hash to profileHash. During a conversion the file still holds
    // the old bytes, but base is the record's new prepared bytes, so this passes.
    if (profileHashOf(base) != existing.profileHash) {
        throw UserFacingError(incompleteSentence);
    }
    const PropertyList root = PropertyList::parse(base);
    if (root.dictionary() == nullptr || !hasText(root, "PayloadIdentifier", existing.identifier) ||
        !hasText(root, "PayloadUUID", existing.uuid)) {
        throw UserFacingError(incompleteSentence);
    }

    // A profile already in the per-browser layout comes back as the same record, with
    // preparedProfile set to the checked bytes.
    if (!isSinglePayloadLayout(root)) {
        BrowserReceipt record = existing;
        record.preparedProfile = std::move(base);
        return record;
    }
    // Conversion happens only when the single payload's content equals exactly what this code
    // writes for both domains; any other content is refused rather than rewritten.
    const PropertyList expected = Dictionary{{std::string(chromeDomain), forcedPreferences(chromeDomain)},
                                             {std::string(edgeDomain), forcedPreferences(edgeDomain)}};
    // isSinglePayloadLayout has just shown that these lookups and the array exist.
    if (*root.find("PayloadContent")->array()->front().find("PayloadContent") != expected) {
        throw UserFacingError(foreignLayoutSentence);
    }
    // Every root key is kept, including PayloadIdentifier and PayloadUUID; only PayloadContent is
    // replaced. The new record sets pagesConfirmed to false and puts the old file's hash in
    // replacingProfileHash.
    Dictionary converted = *root.dictionary();
    converted.insert_or_assign("PayloadContent", PropertyList(browserPayloads(existing.identifier)));
    const Bytes profile = PropertyList(std::move(converted)).serialize(PropertyListFormat::xml);
    return BrowserReceipt{existing.identifier, existing.uuid, existing.before, profileHashOf(profile), false, profile,
                          existing.profileHash};
}

void BrowserProfile::materialize(const BrowserReceipt& receipt, const PrivateFiles& files) {
    // Three cases pass. If the file already holds the record's bytes, nothing is written. If it
    // holds the bytes a conversion replaces, it is overwritten; if there is no file, one is
    // written, and both of these need prepared bytes that match the record. Any other file is
    // refused.
    const auto stored = files.read(profileFile);
    if (stored) {
        const std::string storedHash = profileHashOf(*stored);
        if (storedHash == receipt.profileHash) {
            return;
        }
        if (storedHash != receipt.replacingProfileHash || !receipt.preparedProfileMatches()) {
            throw UserFacingError(modifiedSentence);
        }
    } else if (!receipt.preparedProfileMatches()) {
        throw UserFacingError(missingSentence);
    }
    files.write(*receipt.preparedProfile, profileFile);
}

BrowserProfile::BrowserProfile(std::shared_ptr<AppPreferences> preferences,
                               std::shared_ptr<ApplicationDirectory> applications)
    : preferences_(std::move(preferences)), applications_(std::move(applications)) {}

}  // namespace talvo
