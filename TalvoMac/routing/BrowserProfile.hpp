#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "TalvoMac/base/PrivateFiles.hpp"
#include "TalvoMac/routing/BrowserReceipt.hpp"
#include "platform/AppPreferences.hpp"
#include "platform/ApplicationDirectory.hpp"
#include "platform/PropertyList.hpp"

namespace talvo {

// The browser configuration profile: a user-scope profile,
// "TalvoIP-browser-prototype.mobileconfig" in the private data directory,
// that once the user installs it forces Chrome's proxy to the proxy core's
// 127.0.0.1:7890 and Edge to a direct connection, without touching the
// system's network settings. The app writes the file and keeps its record in
// the receipt (saved before the file is written); the user installs and
// removes the profile. The app never overwrites a profile file whose bytes
// are not its record's.
//
// The profile operations are static and keep no state. The policy checks
// read the browsers' managed proxy policies through the preferences and look
// the browsers up in the application directory; they never change a
// preference. Refusals are UserFacingError; errors of the private files, the
// receipt save and the property-list reader and writer pass on unchanged.
class BrowserProfile {
public:
    static constexpr std::string_view profileFile = "TalvoIP-browser-prototype.mobileconfig";
    static constexpr std::string_view chromeDomain = "com.google.Chrome";
    static constexpr std::string_view edgeDomain = "com.microsoft.Edge";
    // The policy keys read from each browser domain, in order.
    static constexpr std::array<std::string_view, 6> policyKeys = {
        "ProxySettings", "ProxyMode", "ProxyServer", "ProxyPacUrl", "ProxyBypassList", "ProxyServerMode"};

    explicit BrowserProfile(
        std::shared_ptr<AppPreferences> preferences,
        std::shared_ptr<ApplicationDirectory> applications = std::make_shared<FileApplicationDirectory>());

    // --- The profile and its record ---------------------------------------

    // Saves a record as the receipt's browser record, or throws. The receipt
    // is the runtime's; it hands this in, so the profile never calls it.
    using SaveRecord = std::function<void(const BrowserReceipt& record)>;

    // Without `existing`: refuses when a profile file is already there, else
    // makes a new profile with a fresh UUID and a record holding `before`,
    // saves the record through `saveRecord`, then writes the file. With
    // `existing`: re-derives it (converting a single-payload profile), saves
    // a changed record, makes the file match it and clears a finished
    // conversion. Returns the record in force, never with
    // `replacingProfileHash`.
    static BrowserReceipt prepare(const std::optional<BrowserReceipt>& existing,
                                  const std::vector<PolicySnapshot>& before, const PrivateFiles& files,
                                  const SaveRecord& saveRecord);

    // Checks a record against the stored profile file and its own prepared
    // bytes; returns it unchanged (a missing `preparedProfile` filled from
    // the file), or converted from the single-payload layout with
    // `replacingProfileHash` set. Writes nothing.
    static BrowserReceipt rederive(const BrowserReceipt& existing, const PrivateFiles& files);

    // Makes the profile file hold the record's prepared bytes when it is
    // missing or holds the bytes a conversion replaces, or refuses. Writes
    // only the profile file.
    static void materialize(const BrowserReceipt& receipt, const PrivateFiles& files);

    // One browser payload for the domain, with a fresh payload UUID.
    static PropertyList::Dictionary browserPayload(std::string_view domain, std::string_view identifier);

    // Chrome through 127.0.0.1:7890; every other domain direct.
    static PropertyList::Dictionary proxySettings(std::string_view domain);

    // --- The browsers' policies -------------------------------------------

    // The six proxy policies of Chrome, then of Edge, as they are now.
    std::vector<PolicySnapshot> snapshotPolicies() const;

    // Refuses a snapshot in which a policy has a value or is forced, and any
    // forced key among either browser's own preference keys.
    void checkNoConflicts(const std::vector<PolicySnapshot>& snapshot) const;

    // Refuses, naming the first one missing, unless Chrome and Edge are
    // installed.
    void requireBrowsers() const;

    // Passes when the profile file holds the record's bytes and the live
    // policies show the profile in force with nothing else changed.
    void verifyApplied(const BrowserReceipt& receipt, const PrivateFiles& files) const;

    // The policy half of verifyApplied: `ProxySettings` forced to the
    // profile's value in both domains, every other policy as in `before`.
    static void verifyPolicies(const std::vector<PolicySnapshot>& current, const std::vector<PolicySnapshot>& before);

    // Passes when the live policies equal the record's `before`.
    void verifyRestored(const BrowserReceipt& receipt) const;

private:
    const std::shared_ptr<AppPreferences> preferences_;
    const std::shared_ptr<ApplicationDirectory> applications_;
};

}  // namespace talvo
