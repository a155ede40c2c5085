#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ServiceManager.hpp"

namespace talvo::test {

// Daemon registrations held in memory: each property-list name has a status
// (notFound when never set), registering makes it `afterRegister`,
// unregistering makes it notRegistered. Every change is recorded as
// "register <name>" or "unregister <name>"; `onChange` runs after each.
class FakeDaemons : public ServiceManager {
public:
    std::map<std::string, ServiceStatus> statuses;
    ServiceStatus afterRegister = ServiceStatus::enabled;
    std::vector<std::string> changes;
    std::function<void(const std::string& change)> onChange;

    ServiceStatus status(ServiceKind, std::string_view plistName) override {
        std::lock_guard lock(mutex_);
        const auto found = statuses.find(std::string(plistName));
        return found == statuses.end() ? ServiceStatus::notFound : found->second;
    }
    void registerService(ServiceKind, std::string_view plistName) override {
        change("register", plistName, afterRegister);
    }
    void unregisterService(ServiceKind, std::string_view plistName) override {
        change("unregister", plistName, ServiceStatus::notRegistered);
    }
    ServiceStatus legacyStatus(const std::filesystem::path&) override { return ServiceStatus::notFound; }
    void openSystemSettingsLoginItems() override {}

private:
    void change(std::string_view what, std::string_view plistName, ServiceStatus status) {
        const std::string record = std::string(what) + " " + std::string(plistName);
        {
            std::lock_guard lock(mutex_);
            statuses[std::string(plistName)] = status;
            changes.push_back(record);
        }
        if (onChange) {
            onChange(record);
        }
    }

    std::mutex mutex_;
};

}  // namespace talvo::test
