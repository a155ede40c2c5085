/*
 * Switches the enabled Wi-Fi and Ethernet network services to the app's HTTP and HTTPS proxy and
 * back, keeping a recovery record in private files so the original proxy settings can be restored.
 * enable() locks the preferences, reads each managed service's Proxies dictionary, and merges it
 * into the record through prepareRecord, which refuses settings that match none of its recorded
 * forms. It writes the record first and then applies the record's applied dictionaries, all or
 * none. disable() loads the record, restores each surviving service's before dictionary (or clears
 * it when recorded absent), reads everything back and removes the record only when it matches.
 * Settings are compared as decoded dictionaries, while the record stores them as binary property
 * lists.
 */
#include "TalvoMac/routing/SoftwareProxy.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "TalvoMac/base/UserFacingError.hpp"

namespace talvo {
namespace {

// User-facing sentences thrown as UserFacingError, each named for the case that raises it below.
constexpr const char* unreadableSentence = "软件连接的恢复记录无法读取。";
constexpr const char* refusalSentence =
    "当前网络服务启用了 SOCKS 或自动代理，软件连接尚未启用。浏览器设置和原代理设置保留。";
constexpr const char* ownershipSentence = "网络设置已由其他程序更改，未覆盖。请联系服务方核对。";
constexpr const char* noAuthorizationSentence = "未获得网络设置权限，原设置保留。";
constexpr const char* cannotOpenSentence = "无法打开网络设置。";
constexpr const char* enableLockSentence = "网络设置未获允许，原设置保留。";
constexpr const char* disableLockSentence = "恢复网络设置需要系统允许，请重试。";
constexpr const char* noServiceListSentence = "无法读取网络服务。";
constexpr const char* noManagedServiceSentence = "未找到可设置的 Wi-Fi 或以太网连接。";
constexpr const char* noRecordedListSentence = "无法读取网络服务，恢复记录已保留。";
constexpr const char* noRecordedProxiesSentence = "无法读取原网络服务的代理设置，恢复记录已保留。";
constexpr const char* stagingSentence = "无法准备网络设置，原设置未提交。";
constexpr const char* unfinishedSentence = "网络设置未完成。请点击“关闭软件连接”恢复原设置。";
constexpr const char* notRestoredSentence = "原网络设置尚未恢复一致，恢复记录已保留。请重试关闭软件连接，再安装旧版。";

using Session = NetworkPreferencesSession;
using Settings = SoftwareProxy::Settings;
using ServiceSettings = SoftwareProxy::ServiceSettings;
using ServiceData = SoftwareProxy::ServiceData;
// Service ID → the service holding its Proxies protocol.
using ServiceMap = std::map<std::string, Session::ServiceIndex>;

// A key that is on: a number (or Boolean) that is not zero. Text or any
// other type never counts.
bool isOn(const Settings& settings, std::string_view key) {
    const auto found = settings.find(key);
    if (found == settings.end()) {
        return false;
    }
    if (const auto flag = found->second.boolean()) {
        return *flag;
    }
    const auto number = found->second.number();
    return number && *number != 0;
}

// The Proxies dictionary of a configuration: the empty one when there is
// none or it is no dictionary.
Settings settingsOf(const std::optional<PropertyList>& configuration) {
    // An absent configuration and one that is not a dictionary both read as {}, so currentSettings
    // cannot tell them apart; absentServices keeps that distinction separately.
    if (configuration && configuration->dictionary() != nullptr) {
        return *configuration->dictionary();
    }
    return {};
}

// The services the software connection takes over now: enabled Wi-Fi and
// Ethernet services with an ID and a Proxies protocol.
ServiceMap proxyServices(Session& preferences) {
    const auto services = preferences.services();
    if (!services) {
        throw UserFacingError(noServiceListSentence);
    }
    ServiceMap map;
    for (Session::ServiceIndex index = 0; index < services->size(); ++index) {
        const Session::Service& service = (*services)[index];
        const bool managedType = service.interfaceType && (*service.interfaceType == wifiInterfaceType ||
                                                           *service.interfaceType == ethernetInterfaceType);
        // A service needs all five: enabled, bound to an interface, of Wi-Fi or Ethernet type,
        // with an ID and with a Proxies protocol; a repeated ID keeps the later index because of
        // insert_or_assign.
        if (service.enabled && service.hasInterface && managedType && service.id && service.hasProxies) {
            map.insert_or_assign(*service.id, index);
        }
    }
    // Having nothing to take over is an error rather than a no-op, which also makes isApplied
    // throw instead of answering.
    if (map.empty()) {
        throw UserFacingError(noManagedServiceSentence);
    }
    return map;
}

// The services a record names that still exist, whatever their kind or state.
ServiceMap recordedServices(Session& preferences, const ServiceData& before) {
    const auto services = preferences.services();
    if (!services) {
        throw UserFacingError(noRecordedListSentence);
    }
    ServiceMap map;
    for (Session::ServiceIndex index = 0; index < services->size(); ++index) {
        const Session::Service& service = (*services)[index];
        // Services the record does not name are ignored, and recorded services that no longer
        // exist are left out of the map, so disable works only on what survives.
        if (!service.id || !before.contains(*service.id)) {
            continue;
        }
        // A recorded service that still exists but has no Proxies protocol cannot be restored, so
        // the whole operation stops with the record kept.
        if (!service.hasProxies) {
            throw UserFacingError(noRecordedProxiesSentence);
        }
        map.insert_or_assign(*service.id, index);
    }
    return map;
}

// Each mapped service's Proxies dictionary keyed by service ID; a missing configuration yields an
// empty dictionary.
ServiceSettings currentSettings(Session& preferences, const ServiceMap& services) {
    ServiceSettings current;
    for (const auto& [service, index] : services) {
        current.emplace(service, settingsOf(preferences.proxiesConfiguration(index)));
    }
    return current;
}

// IDs of mapped services with no Proxies configuration at all; enable records them so disable can
// remove the configuration again instead of writing an empty dictionary.
std::set<std::string> absentServices(Session& preferences, const ServiceMap& services) {
    std::set<std::string> absent;
    for (const auto& [service, index] : services) {
        if (!preferences.proxiesConfiguration(index)) {
            absent.insert(service);
        }
    }
    return absent;
}

// Binary property-list form of each read, handed to apply as the state the operation started from.
ServiceData encodedSettings(const ServiceSettings& current) {
    ServiceData data;
    for (const auto& [service, settings] : current) {
        data.emplace(service, SoftwareProxy::propertyListData(settings));
    }
    return data;
}

// Sets, commits and applies every target service, or none: each is first
// shown to be as read at the start of the operation (or already at its
// target), then all are staged, then stored and put into effect together.
void apply(const ServiceData& target, const ServiceData& expected, const ServiceMap& services, Session& preferences,
           const std::set<std::string>& clearing) {
    // All checks run before any staging, so an ownership failure leaves every service untouched; a
    // service already at its target also passes.
    for (const auto& [service, data] : target) {
        const auto index = services.find(service);
        const auto read = expected.find(service);
        // A target service that was not read in this operation is treated as changed elsewhere.
        if (index == services.end() || read == expected.end()) {
            throw UserFacingError(ownershipSentence);
        }
        const Settings current = settingsOf(preferences.proxiesConfiguration(index->second));
        if (current != SoftwareProxy::decodedSettings(read->second) &&
            current != SoftwareProxy::decodedSettings(data)) {
            throw UserFacingError(ownershipSentence);
        }
    }
    for (const auto& [service, data] : target) {
        std::optional<PropertyList> value;
        // Services in `clearing` get no value, which removes their Proxies configuration rather
        // than writing the recorded empty dictionary.
        if (!clearing.contains(service)) {
            value = PropertyList(SoftwareProxy::decodedSettings(data));
        }
        // A staging failure throws before commitChanges is reached.
        if (!preferences.setProxiesConfiguration(services.at(service), value)) {
            throw UserFacingError(stagingSentence);
        }
    }
    // When commit succeeds but apply fails, the change is stored but not in effect; the record
    // written before enable lets disable undo either case.
    if (!preferences.commitChanges() || !preferences.applyChanges()) {
        throw UserFacingError(unfinishedSentence);
    }
}

// Removes the record once every recorded service read back is at its
// `before` dictionary, with its configuration absent exactly when the record
// says it was.
void verifyRestored(const SoftwareProxyBackup& record, const ServiceSettings& current,
                    const std::set<std::string>& absent, const PrivateFiles& files) {
    // Only services read back are checked, so recorded services that have disappeared do not keep
    // the record.
    for (const auto& [service, settings] : current) {
        const auto before = record.before.find(service);
        if (before == record.before.end() || SoftwareProxy::decodedSettings(before->second) != settings) {
            throw UserFacingError(notRestoredSentence);
        }
        // Absence must agree both ways: a service recorded absent must have no configuration now,
        // and one recorded present must still have one, even an empty one.
        const bool recordedAbsent =
            std::find(record.absent.begin(), record.absent.end(), service) != record.absent.end();
        if (absent.contains(service) != recordedAbsent) {
            throw UserFacingError(notRestoredSentence);
        }
    }
    // Reached only when no check threw; otherwise the record stays for another disable.
    files.remove(SoftwareProxyBackup::filename);
}

// The network preferences opened for a change: an authorization that may
// ask the user, the preferences made with it, and their lock, waited for
// without a deadline. Whatever was obtained is given back on every path:
// the lock, then the preferences, then the authorization.
class LockedPreferences {
public:
    // Each failure throws before the lock is held; the destructor then never runs, so unlock is
    // called only after a successful lock, and the members alone give back the preferences and
    // authorization.
    LockedPreferences(Authorizer& authorizer, NetworkPreferences& store, const char* lockRefusedSentence)
        : authorization_(authorizer.create()) {
        if (!authorization_) {
            throw UserFacingError(noAuthorizationSentence);
        }
        preferences_ = store.openAuthorized(SoftwareProxy::clientName, *authorization_);
        if (!preferences_) {
            throw UserFacingError(cannotOpenSentence);
        }
        if (!preferences_->lock()) {
            throw UserFacingError(lockRefusedSentence);
        }
    }
    ~LockedPreferences() { preferences_->unlock(); }
    LockedPreferences(const LockedPreferences&) = delete;
    LockedPreferences& operator=(const LockedPreferences&) = delete;

    Session& operator*() const noexcept { return *preferences_; }

private:
    const std::unique_ptr<Authorization> authorization_;
    std::unique_ptr<Session> preferences_;
};

}  // namespace

SoftwareProxy::SoftwareProxy(std::shared_ptr<NetworkPreferences> preferences, std::shared_ptr<Authorizer> authorizer)
    : preferences_(std::move(preferences)), authorizer_(std::move(authorizer)) {}

// --- The recovery record's computations -------------------------------------

Settings SoftwareProxy::appliedSettings(const Settings& from, std::int64_t schema) {
    // Schema 1 refuses any enabled proxy, HTTP and HTTPS included; schema 2 overwrites HTTP and
    // HTTPS and refuses only SOCKS and the two automatic kinds.
    static constexpr std::array<std::string_view, 5> firstVersionRefusals = {
        "HTTPEnable", "HTTPSEnable", "SOCKSEnable", "ProxyAutoConfigEnable", "ProxyAutoDiscoveryEnable"};
    static constexpr std::array<std::string_view, 3> refusals = {"SOCKSEnable", "ProxyAutoConfigEnable",
                                                                 "ProxyAutoDiscoveryEnable"};
    if (schema != 1 && schema != 2) {
        throw std::invalid_argument("a software proxy record has schema 1 or 2");
    }
    // For example {HTTPEnable: 1} is refused under schema 1, but under schema 2 it becomes
    // HTTPEnable 1 with proxyHost and proxyPort set for both HTTP and HTTPS.
    const bool refused = schema == 1 ? std::any_of(firstVersionRefusals.begin(), firstVersionRefusals.end(),
                                                   [&](std::string_view key) { return isOn(from, key); })
                                     : std::any_of(refusals.begin(), refusals.end(),
                                                   [&](std::string_view key) { return isOn(from, key); });
    if (refused) {
        throw UserFacingError(refusalSentence);
    }
    // Every other key of `from` is kept, so the applied dictionary differs from the original only
    // in the keys set here.
    Settings settings = from;
    for (const std::string prefix : {"HTTP", "HTTPS"}) {
        settings.insert_or_assign(prefix + "Enable", PropertyList(1));
        settings.insert_or_assign(prefix + "Proxy", PropertyList(proxyHost));
        settings.insert_or_assign(prefix + "Port", PropertyList(proxyPort));
    }
    // Schema 2 also empties the bypass list and turns off the simple-hostname bypass, so no host
    // is excluded from the proxy.
    if (schema == 2) {
        settings.insert_or_assign("ExceptionsList", PropertyList(PropertyList::Array{}));
        settings.insert_or_assign("ExcludeSimpleHostnames", PropertyList(0));
    }
    return settings;
}

Bytes SoftwareProxy::propertyListData(const Settings& settings) {
    return PropertyList(settings).serialize(PropertyListFormat::binary);
}

// Any parsed value that is not a dictionary is rejected with the unreadable-record sentence.
Settings SoftwareProxy::decodedSettings(BytesView data) {
    const PropertyList value = PropertyList::parse(data);
    if (value.dictionary() == nullptr) {
        throw UserFacingError(unreadableSentence);
    }
    return *value.dictionary();
}

// Recomputes each service's applied dictionary from its before dictionary under schema 2; a before
// dictionary that schema 2 refuses makes the whole upgrade throw.
ServiceData SoftwareProxy::upgradedApplied(const ServiceData& before) {
    ServiceData applied;
    for (const auto& [service, data] : before) {
        applied.emplace(service, propertyListData(appliedSettings(decodedSettings(data), 2)));
    }
    return applied;
}

// True when the live dictionary equals any form recorded for the service: its original, its
// applied form, or the schema-1 applied form kept through an upgrade. A service missing from all
// three never matches.
bool SoftwareProxy::matchesRecorded(const Settings& current, const std::string& service,
                                    const SoftwareProxyBackup& record) {
    std::vector<const Bytes*> candidates;
    for (const ServiceData* recorded : {&record.before, &record.applied}) {
        if (const auto found = recorded->find(service); found != recorded->end()) {
            candidates.push_back(&found->second);
        }
    }
    if (record.previousApplied) {
        if (const auto found = record.previousApplied->find(service); found != record.previousApplied->end()) {
            candidates.push_back(&found->second);
        }
    }
    for (const Bytes* candidate : candidates) {
        if (decodedSettings(*candidate) == current) {
            return true;
        }
    }
    return false;
}

SoftwareProxyBackup SoftwareProxy::prepareRecord(const std::optional<SoftwareProxyBackup>& existing,
                                                 const ServiceSettings& current, const std::set<std::string>& absent) {
    // A service already recorded keeps its first before dictionary, so enabling again never
    // records the proxy settings as the originals.
    SoftwareProxyBackup record = existing.value_or(SoftwareProxyBackup{});
    for (const auto& [service, settings] : current) {
        // A recorded service whose live settings match none of its recorded forms was changed
        // elsewhere; the function throws before the record is altered.
        if (record.before.contains(service) && !matchesRecorded(settings, service, record)) {
            throw UserFacingError(ownershipSentence);
        }
    }
    // Upgrading keeps the schema-1 applied forms in previousApplied, so services still showing
    // them keep matching, and recomputes applied under schema 2.
    if (record.schema == 1) {
        record.previousApplied = record.applied;
        record.applied = upgradedApplied(record.before);
        record.schema = 2;
    }
    // Only services new to the record are added, each with its current settings as before, its
    // schema-2 applied form, and its absence noted.
    for (const auto& [service, settings] : current) {
        if (record.before.contains(service)) {
            continue;
        }
        record.before.emplace(service, propertyListData(settings));
        record.applied.emplace(service, propertyListData(appliedSettings(settings, 2)));
        if (absent.contains(service)) {
            record.absent.push_back(service);
        }
    }
    return record;
}

// Recorded services not read now are skipped; each one read must still show a recorded form, and
// its target is the before data exactly as stored.
ServiceData SoftwareProxy::restoreSet(const SoftwareProxyBackup& record, const ServiceSettings& current) {
    ServiceData restore;
    for (const auto& [service, data] : record.before) {
        const auto found = current.find(service);
        if (found == current.end()) {
            continue;
        }
        if (!matchesRecorded(found->second, service, record)) {
            throw UserFacingError(ownershipSentence);
        }
        restore.emplace(service, data);
    }
    return restore;
}

// --- The entry points ----------------------------------------------------------

bool SoftwareProxy::isApplied(const PrivateFiles& files) const {
    // No record means nothing has been applied.
    const auto record = SoftwareProxyBackup::load(files);
    if (!record) {
        return false;
    }
    // Opened without an authorization or lock; this path only reads.
    const auto preferences = preferences_->open(clientName);
    if (!preferences) {
        throw UserFacingError(cannotOpenSentence);
    }
    const ServiceMap services = proxyServices(*preferences);
    const ServiceSettings current = currentSettings(*preferences, services);
    // Any schema other than 2 answers false, even when the live settings already match.
    if (record->schema != 2) {
        return false;
    }
    // Every currently managed service must be at its applied form; one missing from the record,
    // such as a newly added Wi-Fi service, makes the answer false.
    for (const auto& [service, settings] : current) {
        const auto applied = record->applied.find(service);
        if (applied == record->applied.end() || decodedSettings(applied->second) != settings) {
            return false;
        }
    }
    return true;
}

void SoftwareProxy::enable(const PrivateFiles& files) const {
    // The lock is held until this function returns, across reading, recording and applying.
    const LockedPreferences locked(*authorizer_, *preferences_, enableLockSentence);
    Session& preferences = *locked;

    const ServiceMap services = proxyServices(preferences);
    const std::set<std::string> absent = absentServices(preferences, services);
    const ServiceSettings current = currentSettings(preferences, services);
    const SoftwareProxyBackup record = prepareRecord(SoftwareProxyBackup::load(files), current, absent);
    // Stored on every enable, before any setting changes, so whatever
    // follows can be undone.
    files.write(record.encoded(), SoftwareProxyBackup::filename);

    // Targets only services managed now; recorded services that are gone or no longer qualify are
    // left as they are.
    ServiceData target;
    for (const auto& [service, index] : services) {
        if (const auto applied = record.applied.find(service); applied != record.applied.end()) {
            target.emplace(service, applied->second);
        }
    }
    // encodedSettings(current) is what this call read under the lock, so apply refuses a service
    // that has changed since; the empty set clears nothing.
    apply(target, encodedSettings(current), services, preferences, {});
}

void SoftwareProxy::disable(const PrivateFiles& files) const {
    const auto record = SoftwareProxyBackup::load(files);
    // Without a record there is nothing to restore, and no authorization is requested.
    if (!record) {
        return;
    }
    const LockedPreferences locked(*authorizer_, *preferences_, disableLockSentence);
    Session& preferences = *locked;

    const ServiceMap services = recordedServices(preferences, record->before);
    const ServiceSettings current = currentSettings(preferences, services);
    const ServiceData restore = restoreSet(*record, current);
    // Empty only when no recorded service still exists; then nothing is written, and the read-back
    // below still checks and removes the record.
    if (!restore.empty()) {
        const std::set<std::string> clearing(record->absent.begin(), record->absent.end());
        apply(restore, encodedSettings(current), services, preferences, clearing);
    }

    // Synchronized before reading back, and only that read-back decides whether the record is
    // removed.
    preferences.synchronize();
    const ServiceMap readBack = recordedServices(preferences, record->before);
    const std::set<std::string> absentNow = absentServices(preferences, readBack);
    const ServiceSettings restored = currentSettings(preferences, readBack);
    verifyRestored(*record, restored, absentNow, files);
}

}  // namespace talvo
