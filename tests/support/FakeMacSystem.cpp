/*
 * Records each call as one line of text and answers from fields the tests set. record is the
 * single gate: under the mutex it logs the line, counts it under both the full line and its first
 * word, and rethrows any scripted failure whose occurrence matches that count. Queued answers come
 * from next, which keeps the last entry so it repeats. The clock moves only through sleep and
 * selfTestProbe, so uptime reads back exactly the time those calls consumed.
 */
#include "tests/support/FakeMacSystem.hpp"

#include <sstream>

namespace talvo::test {
namespace {

// Pops only while more than one value remains, so a queue {a, b} answers a, b, b, b and so on. The
// queue must not be empty when this is called.
template <typename T>
T next(std::deque<T>& queue) {
    T value = queue.front();
    if (queue.size() > 1) {
        queue.pop_front();
    }
    return value;
}

std::string kindName(ServiceKind kind) {
    return std::string(serviceKindName(kind));
}

}  // namespace

void FakeMacSystem::fail(const std::string& call, std::exception_ptr error, int occurrence) {
    failures_.emplace(call, Failure{std::move(error), occurrence});
}

std::vector<std::string> FakeMacSystem::callsOf(const std::string& word) const {
    std::vector<std::string> found;
    for (const std::string& call : calls_) {
        // Requiring the word itself or the word plus a space keeps callsOf("verify") from matching
        // "verifyCore".
        if (call == word || call.starts_with(word + " ")) {
            found.push_back(call);
        }
    }
    return found;
}

void FakeMacSystem::record(const std::string& line) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(line);
    // For a line without a space, find gives npos and substr takes the whole line, so word equals
    // line.
    const std::string word = line.substr(0, line.find(' '));
    // The full line is checked before its first word; "perform restart" counts under both "perform
    // restart" and "perform", and a failure scripted on either can fire.
    for (const std::string& key : {line, word}) {
        const int count = ++counts_[key];
        const auto [begin, end] = failures_.equal_range(key);
        for (auto it = begin; it != end; ++it) {
            // Occurrence 0 matches every call; otherwise only the matching count, so fail("sleep",
            // e, 2) throws on the second sleep alone.
            if (it->second.occurrence == 0 || it->second.occurrence == count) {
                std::rethrow_exception(it->second.error);
            }
        }
        // For a one-word line both keys are the same string, and stopping here keeps it from being
        // counted twice.
        if (key == word) {
            break;
        }
    }
}

std::filesystem::path FakeMacSystem::bundleLocation() {
    record("bundleLocation");
    return bundle;
}

std::optional<FileChangeTime> FakeMacSystem::bundleExecutableChangeTime() {
    record("bundleExecutableChangeTime");
    return bundleChanged;
}

void FakeMacSystem::verifyInstallation() {
    record("verifyInstallation");
}

void FakeMacSystem::perform(BackgroundAction action) {
    record("perform " + std::string(NativeBackground::word(action)));
    // afterPerform runs only when record did not throw, so a failed action leaves the machine as
    // it was.
    if (afterPerform) {
        afterPerform(action);
    }
}

ServiceStatus FakeMacSystem::daemonApprovalStatus() {
    record("daemonApprovalStatus");
    return next(approvalStatuses);
}

bool FakeMacSystem::daemonPropertyListExists() {
    record("daemonPropertyListExists");
    return daemonPlist;
}

void FakeMacSystem::verifyCore() {
    record("verifyCore");
}

void FakeMacSystem::checkConfiguration(const Bytes& configuration, const PrivateFiles&, std::stop_token) {
    record("checkConfiguration");
    checkedConfigurations.push_back(configuration);
}

std::optional<std::string> FakeMacSystem::verifiedListener(int port, std::string_view service, double timeout,
                                                           std::stop_token) {
    std::ostringstream line;
    line << "verifiedListener " << port << " " << service << " " << timeout;
    record(line.str());
    // The lock is taken again after record released it, because listener checks can run on two
    // threads side by side.
    const std::lock_guard lock(mutex_);
    auto found = listeners.find(port);
    // A port never set, or set with an empty queue, reads as no listener.
    if (found == listeners.end() || found->second.empty()) {
        return std::nullopt;
    }
    return next(found->second);
}

void FakeMacSystem::checkLocalPort(int port, double timeout, std::stop_token) {
    std::ostringstream line;
    line << "checkLocalPort " << port << " " << timeout;
    record(line.str());
}

void FakeMacSystem::waitForPortRelease(std::stop_token) {
    record("waitForPortRelease");
}

ExitProbe FakeMacSystem::selfTestProbe(double budget, std::stop_token) {
    std::ostringstream line;
    line << "selfTestProbe " << budget;
    record(line.str());
    const ProbeAnswer answer = next(probes);
    // With the default answer each probe moves the clock by 1, so uptime goes from 100 to 101
    // after one probe.
    clock += answer.seconds;
    return answer.probe;
}

double FakeMacSystem::uptime() {
    return clock;
}

void FakeMacSystem::sleep(double seconds, std::stop_token) {
    record("sleep");
    // Adds the seconds without waiting, so tests run at once while uptime still reflects the
    // sleep.
    clock += seconds;
}

void FakeMacSystem::assertCurrentUser() {
    record("assertCurrentUser");
}

ServiceStatus FakeMacSystem::registrationStatus(ServiceKind kind, std::string_view plistName) {
    record("registrationStatus " + kindName(kind) + " " + std::string(plistName));
    const auto found = registrations.find(std::string(plistName));
    // A plist name absent from registrations reads as notRegistered.
    return found == registrations.end() ? ServiceStatus::notRegistered : found->second;
}

void FakeMacSystem::unregister(ServiceKind kind, std::string_view plistName) {
    record("unregister " + kindName(kind) + " " + std::string(plistName));
    registrations[std::string(plistName)] = ServiceStatus::notRegistered;
}

void FakeMacSystem::checkBrowserPolicies() {
    record("checkBrowserPolicies");
}

std::vector<PolicySnapshot> FakeMacSystem::snapshotBrowserPolicies() {
    record("snapshotBrowserPolicies");
    return browserPolicies;
}

void FakeMacSystem::checkNoBrowserConflicts(const std::vector<PolicySnapshot>& snapshot) {
    record("checkNoBrowserConflicts " + std::to_string(snapshot.size()));
}

void FakeMacSystem::verifyBrowsersRestored(const BrowserReceipt& browser) {
    record("verifyBrowsersRestored " + browser.uuid);
}

bool FakeMacSystem::softwareProxyApplied(const PrivateFiles&) {
    record("softwareProxyApplied");
    return softwareProxy;
}

void FakeMacSystem::enableSoftwareProxy(const PrivateFiles&) {
    record("enableSoftwareProxy");
    softwareProxy = true;
}

void FakeMacSystem::disableSoftwareProxy(const PrivateFiles&) {
    record("disableSoftwareProxy");
    softwareProxy = false;
}

bool FakeMacSystem::browserPolicyEnabled() {
    record("browserPolicyEnabled");
    return policyPrototype;
}

bool FakeMacSystem::ownerRecordExists() {
    record("ownerRecordExists");
    return ownerRecord;
}

CommandResult FakeMacSystem::run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                 double timeout, std::stop_token) {
    std::ostringstream line;
    line << "run " << executable.string();
    for (const std::string& argument : arguments) {
        line << " " << argument;
    }
    line << " " << timeout;
    record(line.str());
    // Every command gets the same enrollment result, whatever its executable, arguments or
    // timeout.
    return enrollment;
}

void FakeMacSystem::registerService(ServiceKind kind, std::string_view plistName) {
    record("registerService " + kindName(kind) + " " + std::string(plistName));
    // The status comes from registeredStatus, so a test can make new registrations wait for
    // approval.
    registrations[std::string(plistName)] = registeredStatus;
}

void FakeMacSystem::openSystemSettingsLoginItems() {
    record("openSystemSettingsLoginItems");
}

void FakeMacSystem::verifyBrowsersApplied(const BrowserReceipt& record, const PrivateFiles&) {
    // The parameter named record hides the member function, so the call needs this->.
    this->record("verifyBrowsersApplied " + record.uuid);
}

}  // namespace talvo::test
