/*
 * Models a network preferences store whose sessions stage changes before committing them. open and
 * openAuthorized hand out sessions counted in openSessions, and only an authorized one can take
 * the lock. A session keeps set configurations in its own staged map and reads them back first;
 * commit copies them into the store's services and apply copies the services into applied. Every
 * step is logged, and failing decides per step, by call count, whether it refuses.
 */
#include "tests/support/FakeNetworkPreferences.hpp"

namespace talvo::test {

class FakeNetworkSession : public NetworkPreferencesSession {
public:
    // The session counts as open for its whole lifetime; the destructor takes the count back.
    FakeNetworkSession(FakeNetworkPreferences& store, bool authorized) : store_(store), authorized_(authorized) {
        ++store_.openSessions;
    }

    ~FakeNetworkSession() override {
        // A session destroyed while locked gives the lock back and logs it as left held, so tests
        // can see an unlock that never came.
        if (locked_) {
            store_.log.push_back("unlock (left held)");
            --store_.heldLocks;
        }
        store_.log.push_back("release");
        --store_.openSessions;
    }

    bool lock() override {
        store_.log.push_back("lock");
        // Because || stops early, failing(Step::lock) counts only attempts that got past
        // authorization and an already held lock, so a scripted n-th failure counts those attempts
        // alone.
        if (!authorized_ || locked_ || store_.failing(FakeNetworkPreferences::Step::lock)) {
            return false;
        }
        locked_ = true;
        ++store_.heldLocks;
        return true;
    }

    void unlock() override {
        store_.log.push_back("unlock");
        if (locked_) {
            locked_ = false;
            --store_.heldLocks;
        }
    }

    std::optional<std::vector<Service>> services() override {
        store_.log.push_back("services");
        if (store_.failing(FakeNetworkPreferences::Step::services)) {
            return std::nullopt;
        }
        std::vector<Service> list;
        for (const auto& service : store_.services) {
            Service listed;
            listed.id = service.id;
            listed.enabled = service.enabled;
            listed.hasInterface = service.hasInterface;
            // The interface type is reported only when the service has an interface.
            listed.interfaceType = service.hasInterface ? service.interfaceType : std::nullopt;
            listed.hasProxies = service.hasProxies;
            list.push_back(listed);
        }
        return list;
    }

    std::optional<PropertyList> proxiesConfiguration(ServiceIndex service) override {
        if (store_.onConfigurationRead) {
            // The callback gets the running count of configuration reads across all sessions,
            // starting at 1.
            store_.onConfigurationRead(++store_.configurationReads_);
        }
        // Staged values win, a staged empty configuration included, so a session reads its own
        // uncommitted writes.
        if (const auto found = staged_.find(service); found != staged_.end()) {
            return found->second;
        }
        if (service >= store_.services.size() || !store_.services[service].hasProxies) {
            return std::nullopt;
        }
        return store_.services[service].configuration;
    }

    bool setProxiesConfiguration(ServiceIndex service, const std::optional<PropertyList>& configuration) override {
        // An index out of range, or a service without an id, logs as "set ?".
        const std::string name = service < store_.services.size() ? store_.services[service].id.value_or("?") : "?";
        store_.log.push_back("set " + name);
        if (store_.failing(FakeNetworkPreferences::Step::set) || service >= store_.services.size() ||
            !store_.services[service].hasProxies) {
            return false;
        }
        staged_[service] = configuration;
        return true;
    }

    bool commitChanges() override {
        store_.log.push_back("commit");
        // Commit needs the lock; on success the staged values become the stored ones and the stage
        // empties.
        if (!locked_ || store_.failing(FakeNetworkPreferences::Step::commit)) {
            return false;
        }
        for (const auto& [service, configuration] : staged_) {
            store_.services[service].configuration = configuration;
        }
        staged_.clear();
        return true;
    }

    bool applyChanges() override {
        store_.log.push_back("apply");
        if (!locked_ || store_.failing(FakeNetworkPreferences::Step::apply)) {
            return false;
        }
        // The whole service list is copied, without this session's staged values, so inEffect
        // shows only what was committed before.
        store_.applied = store_.services;
        return true;
    }

    void synchronize() override {
        store_.log.push_back("synchronize");
        // Drops this session's uncommitted changes.
        staged_.clear();
    }

private:
    FakeNetworkPreferences& store_;
    const bool authorized_;
    bool locked_ = false;
    std::map<ServiceIndex, std::optional<PropertyList>> staged_;
};

bool FakeNetworkPreferences::failing(Step step) {
    // Every call counts, failing or not; a scripted 0 fails all calls and n only the n-th, so 2
    // fails just the second commit.
    const int call = ++calls_[step];
    const auto found = failures_.find(step);
    return found != failures_.end() && (found->second == 0 || found->second == call);
}

std::unique_ptr<NetworkPreferencesSession> FakeNetworkPreferences::open(std::string_view client) {
    log.push_back("open " + std::string(client));
    if (failing(Step::open)) {
        return nullptr;
    }
    return std::make_unique<FakeNetworkSession>(*this, false);
}

std::unique_ptr<NetworkPreferencesSession> FakeNetworkPreferences::openAuthorized(std::string_view client,
                                                                                  const Authorization&) {
    log.push_back("open authorized " + std::string(client));
    if (failing(Step::openAuthorized)) {
        return nullptr;
    }
    return std::make_unique<FakeNetworkSession>(*this, true);
}

namespace {

std::optional<PropertyList> configurationOf(const std::vector<FakeNetworkPreferences::Service>& services,
                                            const std::string& id) {
    for (const auto& service : services) {
        // The first service with a matching id wins; an unknown id gives none.
        if (service.id == id) {
            return service.configuration;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<PropertyList> FakeNetworkPreferences::stored(const std::string& id) const {
    return configurationOf(services, id);
}

std::optional<PropertyList> FakeNetworkPreferences::inEffect(const std::string& id) const {
    return configurationOf(applied, id);
}

}  // namespace talvo::test
