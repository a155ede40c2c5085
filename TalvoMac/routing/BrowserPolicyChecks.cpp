// The policy checks of BrowserProfile: the browsers' managed proxy policies
// before a profile is offered, while it is installed and after its removal.
#include <set>
#include <string>

#include "TalvoMac/base/UserFacingError.hpp"
#include "TalvoMac/routing/BrowserProfile.hpp"

namespace talvo {
namespace {

// Each sentence below is shown to the user through UserFacingError, and each one is used by
// exactly one check in this file.
constexpr const char* unreadableSentence = "无法读取浏览器设置；已停止。请稍后重试。";
constexpr const char* otherSettingsSentence = "Chrome 或 Edge 已有其他网络设置。未覆盖，请先联系原管理者。";
constexpr const char* managedSentence = "浏览器已有管理设置，本应用不会覆盖。请先联系原管理者。";
constexpr const char* fileChangedSentence = "浏览器配置文件已被修改；操作已停止，请联系服务方。";
constexpr const char* recordIncompleteSentence = "浏览器设置记录不完整；未判断为已生效，请联系服务方。";
constexpr const char* notInForceSentence =
    "浏览器配置尚未确认生效。请先在系统设置批准 Talvo IP "
    "浏览器配置，再按详细步骤核对两个浏览器；未改变整个系统的网络。";
constexpr const char* changedSentence = "其他网络设置发生变化；已保留现状，没有覆盖。请联系服务方。";

// This order fixes the snapshot order: Chrome's policies, then Edge's. verifyRestored compares by
// position, so it must not change between recording and checking.
constexpr std::string_view domains[] = {BrowserProfile::chromeDomain, BrowserProfile::edgeDomain};

struct Browser {
    std::string_view bundleIdentifier;
    std::string_view name;
};
// These are bundle identifiers for the application lookup. Edge's differs from its preference
// domain, so this list is kept separate from domains.
constexpr Browser browsers[] = {{"com.google.Chrome", "Chrome"}, {"com.microsoft.edgemac", "Edge"}};

// Two policy values are equal when both are absent, or both decode to equal
// property-list values; a value that does not decode equals nothing.
bool valuesEqual(const std::optional<Bytes>& left, const std::optional<Bytes>& right) {
    // Absent and present never compare equal, e.g. no value against an empty dictionary counts as
    // a change.
    if (!left || !right) {
        return !left && !right;
    }
    try {
        // Decoding first makes the comparison ignore encoding: the same dictionary stored as XML
        // and as binary compares equal here, but not byte for byte.
        return PropertyList::parse(*left) == PropertyList::parse(*right);
    } catch (const PropertyListError&) {
        return false;
    }
}

// All four fields must match. verifyRestored uses this instead of the defaulted operator so that
// re-encoded values still match.
bool snapshotsEqual(const PolicySnapshot& left, const PolicySnapshot& right) {
    return left.domain == right.domain && left.key == right.key && left.forced == right.forced &&
           valuesEqual(left.value, right.value);
}

// "domain:key" names one policy. A set of these collapses duplicates, which is why verifyPolicies
// also compares sizes.
std::string identity(const PolicySnapshot& snapshot) {
    return snapshot.domain + ":" + snapshot.key;
}

std::set<std::string> identities(const std::vector<PolicySnapshot>& snapshots) {
    std::set<std::string> result;
    for (const PolicySnapshot& snapshot : snapshots) {
        result.insert(identity(snapshot));
    }
    return result;
}

}  // namespace

// Produces 12 snapshots, the six policyKeys in order for Chrome and then for Edge. synchronize
// refreshes each domain before it is read, and a failure stops the whole read instead of returning
// a partial list.
std::vector<PolicySnapshot> BrowserProfile::snapshotPolicies() const {
    std::vector<PolicySnapshot> snapshots;
    for (const std::string_view domain : domains) {
        if (!preferences_->synchronize(domain)) {
            throw UserFacingError(unreadableSentence);
        }
        for (const std::string_view key : policyKeys) {
            // Starts with no value and not forced. A key without a value can still be reported as
            // forced.
            PolicySnapshot snapshot{std::string(domain), std::string(key), std::nullopt, false};
            if (const auto value = preferences_->copyValue(key, domain)) {
                snapshot.value = value->serialize(PropertyListFormat::binary);
            }
            snapshot.forced = preferences_->valueIsForced(key, domain);
            snapshots.push_back(std::move(snapshot));
        }
    }
    return snapshots;
}

void BrowserProfile::checkNoConflicts(const std::vector<PolicySnapshot>& snapshot) const {
    for (const PolicySnapshot& policy : snapshot) {
        // Any value counts as a conflict, even one equal to what the profile would set: the
        // profile is offered only to browsers with none of the six proxy policies.
        if (policy.value || policy.forced) {
            throw UserFacingError(otherSettingsSentence);
        }
    }
    // This second pass covers every key in each browser domain, not just the proxy keys; one
    // forced key means the browser is already managed. A domain with no key list counts as empty.
    for (const std::string_view domain : domains) {
        for (const std::string& key : preferences_->copyKeyList(domain).value_or(std::vector<std::string>{})) {
            if (preferences_->valueIsForced(key, domain)) {
                throw UserFacingError(managedSentence);
            }
        }
    }
}

void BrowserProfile::requireBrowsers() const {
    for (const Browser& browser : browsers) {
        // Stops at the first browser missing, so Chrome is named when both are missing.
        if (!applications_->applicationPath(browser.bundleIdentifier)) {
            throw UserFacingError("没有找到 " + std::string(browser.name) +
                                  "。请用界面的官方链接自行安装；不会静默下载。");
        }
    }
}

void BrowserProfile::verifyApplied(const BrowserReceipt& receipt, const PrivateFiles& files) const {
    const auto stored = files.read(profileFile);
    // A missing file and a file with other bytes are refused in the same way. The file is checked
    // before the policies are read.
    if (!stored || profileHashOf(*stored) != receipt.profileHash) {
        throw UserFacingError(fileChangedSentence);
    }
    verifyPolicies(snapshotPolicies(), receipt.before);
}

void BrowserProfile::verifyPolicies(const std::vector<PolicySnapshot>& current,
                                    const std::vector<PolicySnapshot>& before) {
    // The 12 identities that both snapshot lists must cover exactly.
    std::set<std::string> expected;
    for (const std::string_view domain : domains) {
        for (const std::string_view key : policyKeys) {
            expected.insert(std::string(domain) + ":" + std::string(key));
        }
    }
    // Sizes are compared as well as sets because a set hides duplicates. For example, 13 snapshots
    // with one policy listed twice still give the 12 expected identities, and only the size check
    // refuses them.
    if (current.size() != expected.size() || before.size() != current.size() || identities(current) != expected ||
        identities(before) != expected) {
        throw UserFacingError(recordIncompleteSentence);
    }
    for (const PolicySnapshot& entry : current) {
        if (entry.key == policyKeys.front()) {
            const Bytes profileValue = PropertyList(proxySettings(entry.domain)).serialize(PropertyListFormat::binary);
            if (!entry.forced || !valuesEqual(entry.value, profileValue)) {
                throw UserFacingError(notInForceSentence);
            }
            continue;
        }
        // Every other key is found in before by domain and key, not by position, and must keep
        // both its value and its forced flag.
        const PolicySnapshot* recorded = nullptr;
        for (const PolicySnapshot& candidate : before) {
            if (candidate.domain == entry.domain && candidate.key == entry.key) {
                recorded = &candidate;
                break;
            }
        }
        if (recorded == nullptr || !valuesEqual(entry.value, recorded->value) || entry.forced != recorded->forced) {
            throw UserFacingError(changedSentence);
        }
    }
}

void BrowserProfile::verifyRestored(const BrowserReceipt& receipt) const {
    const std::vector<PolicySnapshot> current = snapshotPolicies();
    // Compares position by position: a length difference fails at once, and the same policies in
    // another order also fail.
    bool restored = current.size() == receipt.before.size();
    for (std::size_t index = 0; restored && index < current.size(); ++index) {
        restored = snapshotsEqual(current[index], receipt.before[index]);
    }
    if (!restored) {
        // The message names the record's uuid so the user removes only this app's profile.
        throw UserFacingError("浏览器设置尚未恢复。请仅移除编号 " + receipt.uuid +
                              " 的 Talvo IP 配置；若其他软件已改动设置，请联系服务方。后台尚未卸载。");
    }
}

}  // namespace talvo
