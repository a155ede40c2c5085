#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/NetworkPreferences.hpp"

namespace talvo::test {

// Network preferences in memory: the stored services and those in effect.
// Sessions read the stored services as they are at each call (so a test can
// act as another program changing them between two reads), stage their
// changes, and store them on commit. Any operation can be told to fail, on
// every call or on its n-th call; every call is logged in order, and the
// fake counts open sessions and held locks so tests can prove each is
// released.
class FakeNetworkPreferences : public NetworkPreferences {
public:
    struct Service {
        std::optional<std::string> id;
        std::optional<std::string> interfaceType;
        std::optional<PropertyList> configuration;
        bool enabled = true;
        bool hasInterface = true;
        bool hasProxies = true;
    };

    enum class Step { open, openAuthorized, lock, services, set, commit, apply };

    // Fails the step's n-th call (counted from 1), or every call for 0.
    void failOn(Step step, int call = 0) { failures_[step] = call; }
    // Forgets failures, call counts and the log; the services stay.
    void startOver() {
        failures_.clear();
        calls_.clear();
        configurationReads_ = 0;
        onConfigurationRead = nullptr;
        log.clear();
    }

    std::unique_ptr<NetworkPreferencesSession> open(std::string_view client) override;
    std::unique_ptr<NetworkPreferencesSession> openAuthorized(std::string_view client,
                                                              const Authorization& authorization) override;

    // The Proxies configuration stored for a service, found by ID.
    std::optional<PropertyList> stored(const std::string& id) const;
    std::optional<PropertyList> inEffect(const std::string& id) const;

    std::vector<Service> services;
    std::vector<Service> applied;
    // Called before every read of a configuration with the read's number,
    // counted from 1 while a function is set.
    std::function<void(int)> onConfigurationRead;

    // "open Talvo IP", "lock", "set <id>", "commit", "apply", "synchronize",
    // "unlock", "release", ...
    std::vector<std::string> log;
    int openSessions = 0;
    int heldLocks = 0;

private:
    friend class FakeNetworkSession;
    bool failing(Step step);

    std::map<Step, int> failures_;
    std::map<Step, int> calls_;
    int configurationReads_ = 0;
};

}  // namespace talvo::test
