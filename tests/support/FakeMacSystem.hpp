#pragma once

#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TalvoMac/runtime/MacSystem.hpp"

namespace talvo::test {

// A machine in memory for the runtime. It records every call as one line
// ("perform restart", "verifiedListener 7890 system/com.talvo.ip.connection")
// and answers from what the test set: the approval status (a queue of
// readings, then the last one for good), the listener on each port (a queue
// per port, then the last), the probes, the registrations. `fail` makes a
// call throw, every time or only its n-th time; the failing call is still
// recorded. Its clock moves only when the runtime sleeps or a probe runs.
class FakeMacSystem : public MacSystem {
public:
    // Throws `error` from the call with that first word (or full line), on
    // every call or only on the `occurrence`-th (from 1).
    void fail(const std::string& call, std::exception_ptr error, int occurrence = 0);

    const std::vector<std::string>& calls() const noexcept { return calls_; }
    // The calls whose line starts with the word, in order.
    std::vector<std::string> callsOf(const std::string& word) const;
    void clearCalls() { calls_.clear(); }

    std::filesystem::path bundle = "/Applications/Talvo IP.app";
    // The bundle's main executable's change time: by default put in place
    // long before any file a test writes; none stands for one that cannot
    // be read.
    std::optional<FileChangeTime> bundleChanged = FileChangeTime{};
    std::deque<ServiceStatus> approvalStatuses{ServiceStatus::notRegistered};
    bool daemonPlist = false;
    std::map<int, std::deque<std::optional<std::string>>> listeners;
    std::map<std::string, ServiceStatus> registrations;
    CommandResult enrollment{0, bytesOf("Enrolled via DEP: No\nMDM enrollment: No\n")};
    // Each probe takes the next answer (the last one repeats) and moves the
    // clock by its seconds.
    struct ProbeAnswer {
        ExitProbe probe;
        double seconds = 1;
    };
    std::deque<ProbeAnswer> probes{{{0, "198.18.0.1", true}, 1}};
    double clock = 100;
    // Runs after a recorded background action that did not fail, so a test
    // can change what the machine shows (a restarted core, a stopped one).
    std::function<void(BackgroundAction)> afterPerform;
    // The browsers' policies a snapshot returns.
    std::vector<PolicySnapshot> browserPolicies;
    // The software connection's proxy settings; enabling them sets this.
    bool softwareProxy = false;
    // The bundle's build switch "TalvoPolicyPrototype".
    bool policyPrototype = true;
    // Whether "owner.uid" is there; `fail("ownerRecordExists", ...)` stands
    // for an lstat that cannot tell.
    bool ownerRecord = true;

    std::filesystem::path bundleLocation() override;
    std::optional<FileChangeTime> bundleExecutableChangeTime() override;
    void verifyInstallation() override;
    void perform(BackgroundAction action) override;
    ServiceStatus daemonApprovalStatus() override;
    bool daemonPropertyListExists() override;
    void verifyCore() override;
    void checkConfiguration(const Bytes& configuration, const PrivateFiles& files, std::stop_token stop) override;
    std::optional<std::string> verifiedListener(int port, std::string_view service, double timeout,
                                                std::stop_token stop) override;
    void checkLocalPort(int port, double timeout, std::stop_token stop) override;
    void waitForPortRelease(std::stop_token stop) override;
    ExitProbe selfTestProbe(double budget, std::stop_token stop) override;
    double uptime() override;
    void sleep(double seconds, std::stop_token stop) override;
    void assertCurrentUser() override;
    ServiceStatus registrationStatus(ServiceKind kind, std::string_view plistName) override;
    void unregister(ServiceKind kind, std::string_view plistName) override;
    void checkBrowserPolicies() override;
    std::vector<PolicySnapshot> snapshotBrowserPolicies() override;
    void checkNoBrowserConflicts(const std::vector<PolicySnapshot>& snapshot) override;
    void verifyBrowsersRestored(const BrowserReceipt& record) override;
    bool softwareProxyApplied(const PrivateFiles& files) override;
    void enableSoftwareProxy(const PrivateFiles& files) override;
    // Clears `softwareProxy`.
    void disableSoftwareProxy(const PrivateFiles& files) override;
    bool browserPolicyEnabled() override;
    bool ownerRecordExists() override;
    CommandResult run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                      double timeout, std::stop_token stop) override;

    void registerService(ServiceKind kind, std::string_view plistName) override;
    void openSystemSettingsLoginItems() override;
    void verifyBrowsersApplied(const BrowserReceipt& record, const PrivateFiles& files) override;
    // The status a registration takes (enabled, or requiresApproval while
    // the machine holds approvals).
    ServiceStatus registeredStatus = ServiceStatus::enabled;

    // The configurations handed to the proxy core's check.
    std::vector<Bytes> checkedConfigurations;

private:
    // Records the call and throws when the test asked for it.
    void record(const std::string& line);

    struct Failure {
        std::exception_ptr error;
        int occurrence;
    };
    // Calls may come from more than one thread (the status command checks
    // two listeners side by side). Tests reset the fake by assigning a new
    // one, which leaves the mutex as it is.
    struct CallMutex : std::mutex {
        CallMutex() = default;
        CallMutex(const CallMutex&) {}
        CallMutex& operator=(const CallMutex&) { return *this; }
    };
    CallMutex mutex_;
    std::multimap<std::string, Failure> failures_;
    std::map<std::string, int> counts_;
    std::vector<std::string> calls_;
};

}  // namespace talvo::test
