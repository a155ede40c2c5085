/*
 * Declares the system's implementation of MacSystem, together with a Parts bundle that holds every
 * collaborator the calls forward to. Parts is taken by value and stored const, so the set of
 * collaborators is fixed for the object's life. The shared pointers let several holders use one
 * preferences object or one service manager. Tests build Parts with replacements, while the
 * default constructor takes every default.
 */
#pragma once

#include <memory>

#include "TalvoMac/runtime/CoreBinary.hpp"
#include "TalvoMac/runtime/ListenerChecks.hpp"
#include "TalvoMac/runtime/MacSystem.hpp"
#include "TalvoMac/runtime/NativeBackground.hpp"
#include "TalvoMac/runtime/ProcessRunner.hpp"
#include "core/InstallationOwner.hpp"
#include "platform/AppPreferences.hpp"
#include "platform/Authorizer.hpp"
#include "platform/NetworkPreferences.hpp"
#include "platform/ServiceManager.hpp"

namespace talvo {

// The machine the desktop app runs on: the connection daemon's control and
// the integrity checks of the installed bundle, the proxy core's checks, the
// listener and port checks, the service manager, the browsers' policies, the
// network preferences behind the software connection, the installation owner
// record and the system's tools, each the system's own unless a test hands in another.
class NativeMacSystem final : public MacSystem {
public:
    // Each field defaults to the system's own, so a test replaces only the fields it needs.
    struct Parts {
        CoreBinary core = CoreBinary();
        // Builds its own Host, whose service manager is a separate LaunchdServiceManager, not the
        // shared serviceManager below.
        NativeBackground service = NativeBackground();
        ListenerChecks listeners = ListenerChecks();
        std::shared_ptr<ServiceManager> serviceManager = std::make_shared<LaunchdServiceManager>();
        std::shared_ptr<AppPreferences> preferences =
            std::make_shared<FileAppPreferences>(FileAppPreferences::forCurrentUser());
        std::shared_ptr<NetworkPreferences> networkPreferences = std::make_shared<FileNetworkPreferences>();
        std::shared_ptr<Authorizer> authorizer = std::make_shared<SystemAuthorizer>();
        // The directory of the installation owner record; ownerRecordExists looks for
        // InstallationOwner::recordFile inside it.
        std::filesystem::path ownerDirectory = InstallationOwner::directory();
        // Used by run, which always asks it to capture output.
        ProcessRunner run = runProcess;
    };

    NativeMacSystem();
    explicit NativeMacSystem(Parts parts);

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
    // Comes from ListenerChecks::systemUptime, not from the listeners part.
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
    void disableSoftwareProxy(const PrivateFiles& files) override;
    bool browserPolicyEnabled() override;
    // True when the record exists, even as a link; false only when it is missing; any other
    // failure throws.
    bool ownerRecordExists() override;
    CommandResult run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                      double timeout, std::stop_token stop) override;

    void registerService(ServiceKind kind, std::string_view plistName) override;
    void openSystemSettingsLoginItems() override;
    void verifyBrowsersApplied(const BrowserReceipt& record, const PrivateFiles& files) override;

private:
    // Because the whole struct is const, every method called on a part held by value must be
    // const; the shared pointers still give non-const access to the objects they point at.
    const Parts parts_;
};

}  // namespace talvo
