#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "TalvoMac/base/PrivateFiles.hpp"
#include "TalvoMac/routing/SoftwareProxyBackup.hpp"
#include "platform/Authorizer.hpp"
#include "platform/NetworkPreferences.hpp"
#include "platform/PropertyList.hpp"

namespace talvo {

// The software connection: the HTTP and HTTPS proxies of every enabled Wi-Fi
// and Ethernet network service point at the proxy core's software inbound
// 127.0.0.1:7891, and go back exactly as they were when it is turned off.
// Every change is made under the network preferences lock with an
// authorization that may ask the user, only after the recovery record that
// undoes it is stored, and never over a setting another program changed
// since: a service is this system's to change only while its settings equal
// one the record names.
//
// The record operations are computations without state; the three entry
// points block the caller, enable and disable possibly for as long as the
// lock is held elsewhere or the user takes to answer. Every failure is
// UserFacingError with the sentence that says what stayed as it was, except
// the errors of the record's file, the JSON reader and the property-list
// reader and writer, which pass on unchanged.
class SoftwareProxy {
public:
    // A Proxies dictionary.
    using Settings = PropertyList::Dictionary;
    // Service ID → its current Proxies dictionary.
    using ServiceSettings = std::map<std::string, Settings>;
    using ServiceData = SoftwareProxyBackup::ServiceData;

    static constexpr std::string_view clientName = "Talvo IP";
    static constexpr std::string_view proxyHost = "127.0.0.1";
    static constexpr std::int64_t proxyPort = 7891;

    explicit SoftwareProxy(std::shared_ptr<NetworkPreferences> preferences = std::make_shared<FileNetworkPreferences>(),
                           std::shared_ptr<Authorizer> authorizer = std::make_shared<SystemAuthorizer>());

    // True when a schema 2 record exists and every managed service is at its
    // `applied` dictionary. Without a record: false, the preferences
    // untouched. Reads only and takes no lock.
    bool isApplied(const PrivateFiles& files) const;

    // Records every managed service, stores the record, then sets, commits
    // and applies each managed service's `applied` dictionary.
    void enable(const PrivateFiles& files) const;

    // Puts every recorded service that still exists back to its `before`
    // dictionary (removing the configuration of those recorded as absent),
    // reads the stored preferences back, and removes the record once they
    // are verified. Without a record it returns at once.
    void disable(const PrivateFiles& files) const;

    // --- The recovery record's computations ---------------------------------

    // The dictionary this system sets, for record schema 1 or 2: the input
    // with HTTP and HTTPS on 127.0.0.1:7891, and for schema 2 an empty
    // exceptions list and "ExcludeSimpleHostnames" 0. A service with SOCKS
    // or automatic proxy configuration or discovery on (for schema 1 also
    // HTTP or HTTPS) is refused. Another schema: std::invalid_argument.
    static Settings appliedSettings(const Settings& from, std::int64_t schema);

    // The binary property-list form in which the record keeps a dictionary.
    static Bytes propertyListData(const Settings& settings);

    // Stored data as a dictionary: the property-list reader's error for data
    // that is no property list, "软件连接的恢复记录无法读取。" for one that
    // is no dictionary.
    static Settings decodedSettings(BytesView data);

    // For every service of `before`, the schema 2 `applied` data.
    static ServiceData upgradedApplied(const ServiceData& before);

    // Whether the service's current dictionary equals its `before`,
    // `applied` or `previousApplied` dictionary, decoded in that order.
    static bool matchesRecorded(const Settings& current, const std::string& service, const SoftwareProxyBackup& record);

    // The record to store before enabling: the existing one (its services in
    // `current` still this system's), upgraded to schema 2, with every new
    // service of `current` added; `absent` names those without configuration.
    static SoftwareProxyBackup prepareRecord(const std::optional<SoftwareProxyBackup>& existing,
                                             const ServiceSettings& current, const std::set<std::string>& absent);

    // The `before` data to write back to the recorded services that still
    // exist, once each is shown to be this system's.
    static ServiceData restoreSet(const SoftwareProxyBackup& record, const ServiceSettings& current);

private:
    const std::shared_ptr<NetworkPreferences> preferences_;
    const std::shared_ptr<Authorizer> authorizer_;
};

}  // namespace talvo
