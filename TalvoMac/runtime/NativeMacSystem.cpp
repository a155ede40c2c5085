/*
 * Implements MacSystem by forwarding each call to one of the parts handed in at construction. The
 * background service covers daemon control and installation checks, beside the core binary, the
 * listener checks and the service manager. Browser and software-proxy helpers are built afresh on
 * every call from the shared preferences, network preferences and authorizer. A few calls read the
 * running bundle or fixed system locations directly instead of going through the parts. Nothing is
 * kept between calls besides the parts themselves.
 */
#include "TalvoMac/runtime/NativeMacSystem.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "TalvoMac/routing/BrowserProfile.hpp"
#include "TalvoMac/routing/SoftwareProxy.hpp"
#include "TalvoMac/runtime/ConfigurationCheck.hpp"
#include "core/InstallationOwner.hpp"
#include "platform/Bundle.hpp"
#include "platform/SystemPaths.hpp"

namespace talvo {

// The default build takes every part's own default, so each one is the system's.
NativeMacSystem::NativeMacSystem() : NativeMacSystem(Parts{}) {}

NativeMacSystem::NativeMacSystem(Parts parts) : parts_(std::move(parts)) {}

std::filesystem::path NativeMacSystem::bundleLocation() {
    // Given in standardised form, the one NativeBackground uses to match the running bundle
    // against the installed location, so "/a/b/" and "/a/b" come out as the same "/a/b".
    return standardised(Bundle::main().root());
}

std::optional<FileChangeTime> NativeMacSystem::bundleExecutableChangeTime() {
    return Bundle::main().mainExecutableChangeTime();
}

void NativeMacSystem::verifyInstallation() {
    parts_.service.verifyInstallation();
}

void NativeMacSystem::perform(BackgroundAction action) {
    // The service checks the installation first, so an action never starts on a bundle that failed
    // that check.
    parts_.service.perform(action);
}

// Answered through the service manager inside the service's own Host, which by default is a
// separate instance from parts_.serviceManager.
ServiceStatus NativeMacSystem::daemonApprovalStatus() {
    return parts_.service.daemonApprovalStatus();
}

// Looks at the fixed system location, not at the property list in the service's Host; any error
// while looking reads as absent, because the error code is never examined.
bool NativeMacSystem::daemonPropertyListExists() {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(paths::connectionDaemonPlist), error);
}

void NativeMacSystem::verifyCore() {
    parts_.core.verify();
}

void NativeMacSystem::checkConfiguration(const Bytes& configuration, const PrivateFiles& files, std::stop_token stop) {
    // The qualified name picks the free function, not this member; the parts' core binary is the
    // one that checks the configuration.
    talvo::checkConfiguration(configuration, files, parts_.core, std::move(stop));
}

std::optional<std::string> NativeMacSystem::verifiedListener(int port, std::string_view service, double timeout,
                                                             std::stop_token stop) {
    return parts_.listeners.verifiedListener(port, service, timeout, std::move(stop));
}

void NativeMacSystem::checkLocalPort(int port, double timeout, std::stop_token stop) {
    parts_.listeners.checkLocalPort(std::uint16_t(port), timeout, std::move(stop));
}

void NativeMacSystem::waitForPortRelease(std::stop_token stop) {
    parts_.listeners.waitForPortRelease(std::move(stop));
}

ExitProbe NativeMacSystem::selfTestProbe(double budget, std::stop_token stop) {
    return parts_.listeners.selfTestProbe(budget, std::move(stop));
}

// Static on ListenerChecks, so the injected listener checks play no part in it.
double NativeMacSystem::uptime() {
    return ListenerChecks::systemUptime();
}

void NativeMacSystem::sleep(double seconds, std::stop_token stop) {
    // Delegates to the listener checks' pauseUntilListening, passing the stop token on.
    parts_.listeners.pauseUntilListening(seconds, std::move(stop));
}

void NativeMacSystem::assertCurrentUser() {
    InstallationOwner::assertCurrentUser();
}

ServiceStatus NativeMacSystem::registrationStatus(ServiceKind kind, std::string_view plistName) {
    return parts_.serviceManager->status(kind, plistName);
}

void NativeMacSystem::unregister(ServiceKind kind, std::string_view plistName) {
    parts_.serviceManager->unregisterService(kind, plistName);
}

void NativeMacSystem::checkBrowserPolicies() {
    // requireBrowsers runs first, then the conflict check against a snapshot taken right now; each
    // helper here is built per call, so it holds nothing from an earlier call.
    const BrowserProfile browsers(parts_.preferences);
    browsers.requireBrowsers();
    browsers.checkNoConflicts(browsers.snapshotPolicies());
}

std::vector<PolicySnapshot> NativeMacSystem::snapshotBrowserPolicies() {
    return BrowserProfile(parts_.preferences).snapshotPolicies();
}

void NativeMacSystem::checkNoBrowserConflicts(const std::vector<PolicySnapshot>& snapshot) {
    BrowserProfile(parts_.preferences).checkNoConflicts(snapshot);
}

void NativeMacSystem::verifyBrowsersRestored(const BrowserReceipt& record) {
    BrowserProfile(parts_.preferences).verifyRestored(record);
}

bool NativeMacSystem::softwareProxyApplied(const PrivateFiles& files) {
    // The proxy helper is likewise built per call from the network preferences and the authorizer.
    return SoftwareProxy(parts_.networkPreferences, parts_.authorizer).isApplied(files);
}

void NativeMacSystem::enableSoftwareProxy(const PrivateFiles& files) {
    SoftwareProxy(parts_.networkPreferences, parts_.authorizer).enable(files);
}

void NativeMacSystem::disableSoftwareProxy(const PrivateFiles& files) {
    SoftwareProxy(parts_.networkPreferences, parts_.authorizer).disable(files);
}

bool NativeMacSystem::browserPolicyEnabled() {
    // Read from the running bundle, not from any part, so Parts cannot change it; NativeBackground
    // also needs this key before it accepts ad-hoc signed code.
    return Bundle::main().infoIsTrue("TalvoPolicyPrototype");
}

bool NativeMacSystem::ownerRecordExists() {
    const std::filesystem::path record = parts_.ownerDirectory / InstallationOwner::recordFile;
    struct stat status {};
    // lstat does not follow links, so a link at the record's place counts as an existing record,
    // even one that points nowhere.
    if (::lstat(record.c_str(), &status) == 0) {
        return true;
    }
    // Only ENOENT means absent; any other failure, such as EACCES on the directory, throws a
    // std::system_error with errno and the path.
    if (errno == ENOENT) {
        return false;
    }
    throw std::system_error(errno, std::generic_category(), "lstat " + record.string());
}

CommandResult NativeMacSystem::run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                   double timeout, std::stop_token stop) {
    // Output is always captured here, so the result's data holds what the tool wrote to standard
    // output.
    return parts_.run(executable, arguments, true, timeout, std::move(stop));
}

void NativeMacSystem::registerService(ServiceKind kind, std::string_view plistName) {
    parts_.serviceManager->registerService(kind, plistName);
}

void NativeMacSystem::openSystemSettingsLoginItems() {
    parts_.serviceManager->openSystemSettingsLoginItems();
}

void NativeMacSystem::verifyBrowsersApplied(const BrowserReceipt& record, const PrivateFiles& files) {
    BrowserProfile(parts_.preferences).verifyApplied(record, files);
}

}  // namespace talvo
