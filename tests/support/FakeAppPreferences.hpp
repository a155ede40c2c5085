/*
 * Keeps preferences in memory. Each domain has a managed layer that overrides a user layer. Reads
 * look in managed first, forced means present in managed, and only user keys are listed.
 * Synchronizations and removals are logged for tests to check, and removing a domain discards both
 * of its layers.
 */
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/AppPreferences.hpp"

namespace talvo::test {

// Preferences in memory, per domain a user layer and a managed (forced)
// layer. A domain listed in `unreadable` fails to synchronize; every
// synchronization is logged.
class FakeAppPreferences : public AppPreferences {
public:
    struct Domain {
        PropertyList::Dictionary user;
        PropertyList::Dictionary managed;
    };

    // Every call is logged, including failing ones; only a domain named in unreadable returns
    // false.
    bool synchronize(std::string_view domain) override {
        synchronized.emplace_back(domain);
        return !unreadable.contains(std::string(domain));
    }

    std::optional<PropertyList> copyValue(std::string_view key, std::string_view domain) override {
        // operator[] adds an empty entry for a domain not seen before, so reading an unknown
        // domain leaves it in domains.
        const Domain& layers = domains[std::string(domain)];
        // Managed is checked first, so a forced value hides the user's value for the same key.
        for (const auto* layer : {&layers.managed, &layers.user}) {
            if (const auto found = layer->find(key); found != layer->end()) {
                return found->second;
            }
        }
        return std::nullopt;
    }

    bool valueIsForced(std::string_view key, std::string_view domain) override {
        // A key counts as forced only through the managed layer; a user value for it does not
        // matter.
        return domains[std::string(domain)].managed.contains(key);
    }

    std::optional<std::vector<std::string>> copyKeyList(std::string_view domain) override {
        const Domain& layers = domains[std::string(domain)];
        // An empty user layer gives none rather than an empty list, and managed-only keys are
        // never listed.
        if (layers.user.empty()) {
            return std::nullopt;
        }
        std::vector<std::string> keys;
        // Keys come out in the map's sorted order.
        for (const auto& entry : layers.user) {
            keys.push_back(entry.first);
        }
        return keys;
    }

    bool removePersistentDomain(std::string_view domain) override {
        // Removal always reports success, is logged, and drops both layers, even for a domain that
        // has none.
        removed.emplace_back(domain);
        domains.erase(std::string(domain));
        return true;
    }

    std::map<std::string, Domain> domains;
    std::vector<std::string> removed;
    std::set<std::string> unreadable;
    std::vector<std::string> synchronized;
};

}  // namespace talvo::test
