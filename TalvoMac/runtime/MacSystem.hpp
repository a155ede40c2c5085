#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoMac/base/PrivateFiles.hpp"
#include "TalvoMac/routing/BrowserReceipt.hpp"
#include "TalvoMac/runtime/NativeBackground.hpp"
#include "TalvoMac/runtime/RunProcess.hpp"
#include "core/Bytes.hpp"
#include "core/FileChangeTime.hpp"
#include "core/NetworkReadiness.hpp"
#include "platform/ServiceManager.hpp"

namespace talvo {

// Everything the runtime asks of the machine besides its private files and
// keychain items: the connection daemon and the integrity checks that guard
// it, the listener and port checks and the exit probe, the installation
// owner record, the registrations of earlier versions, the browsers'
// policies, the software connection's system proxy settings, the bundle's
// build switches, the device-management query and the clock. Each operation is
// one the runtime's steps name; its failures are the ones that operation
// throws. The desktop app has one implementation over the real checks
// (NativeMacSystem); unit tests script a fake, so every branch of the
// runtime can be driven without root, a daemon or a network.
class MacSystem {
public:
    using BackgroundAction = NativeBackground::Action;

    virtual ~MacSystem() = default;

    // Where the running app's bundle is, standardised.
    virtual std::filesystem::path bundleLocation() = 0;

    // The change time of the running app's bundle's main executable on disk:
    // when that bundle was put in place. None when it cannot be read.
    virtual std::optional<FileChangeTime> bundleExecutableChangeTime() = 0;

    // The installed bundle's place, ownership, modes and signatures.
    virtual void verifyInstallation() = 0;

    // Runs the management script as root behind the administrator prompt.
    // A started action runs to its end; a dismissed prompt is
    // LifecycleFailure(cancelled).
    virtual void perform(BackgroundAction action) = 0;

    // The service manager's status of the connection daemon's property
    // list; notRegistered without the file.
    virtual ServiceStatus daemonApprovalStatus() = 0;

    // Whether "/Library/LaunchDaemons/com.talvo.ip.connection.plist" exists.
    virtual bool daemonPropertyListExists() = 0;

    // The proxy core's checksum against the bundle's manifest.
    virtual void verifyCore() = 0;

    // The proxy core's own check of a configuration.
    virtual void checkConfiguration(const Bytes& configuration, const PrivateFiles& files, std::stop_token stop) = 0;

    // The identity of the service's proxy core listening on 127.0.0.1:port,
    // or none when nothing listens.
    virtual std::optional<std::string> verifiedListener(int port, std::string_view service, double timeout,
                                                        std::stop_token stop) = 0;

    // Returns only when the port is free on 127.0.0.1.
    virtual void checkLocalPort(int port, double timeout, std::stop_token stop) = 0;

    // Returns once 127.0.0.1:7890 is free, within 3 seconds.
    virtual void waitForPortRelease(std::stop_token stop) = 0;

    // One exit-address probe through the local proxy.
    virtual ExitProbe selfTestProbe(double budget, std::stop_token stop) = 0;

    // Seconds on the system uptime clock, and the readiness wait's pause on
    // it, which a core starting to listen on 127.0.0.1:7890 may end early.
    virtual double uptime() = 0;
    virtual void sleep(double seconds, std::stop_token stop) = 0;

    // Returns when the process's real user installed the system.
    virtual void assertCurrentUser() = 0;

    // The registration of a daemon or agent of the bundle, and its removal.
    virtual ServiceStatus registrationStatus(ServiceKind kind, std::string_view plistName) = 0;
    virtual void unregister(ServiceKind kind, std::string_view plistName) = 0;

    // Chrome and Edge are installed and carry no proxy policy of their own.
    virtual void checkBrowserPolicies() = 0;

    // The browsers' proxy policies now; refusal of a snapshot with a policy
    // of its own; and whether they are back to the record's `before`.
    virtual std::vector<PolicySnapshot> snapshotBrowserPolicies() = 0;
    virtual void checkNoBrowserConflicts(const std::vector<PolicySnapshot>& snapshot) = 0;
    virtual void verifyBrowsersRestored(const BrowserReceipt& record) = 0;

    // Whether the system proxy settings are the software connection's, and
    // pointing them at the software inbound 127.0.0.1:7891.
    virtual bool softwareProxyApplied(const PrivateFiles& files) = 0;
    virtual void enableSoftwareProxy(const PrivateFiles& files) = 0;
    // Puts the system proxy settings back as the software connection's
    // recovery record says; nothing without a record.
    virtual void disableSoftwareProxy(const PrivateFiles& files) = 0;

    // Whether the running bundle's build switch "TalvoPolicyPrototype" is
    // the Boolean true.
    virtual bool browserPolicyEnabled() = 0;

    // Whether "owner.uid" exists in the installation owner's directory
    // (a link counts, it is not followed). Any failure to tell but a missing
    // entry is std::system_error.
    virtual bool ownerRecordExists() = 0;

    // A system tool run as a child process.
    virtual CommandResult run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                              double timeout, std::stop_token stop) = 0;

    // --- What the app model asks besides the runtime --------------------

    // Registers a daemon, an agent or the app's login item.
    virtual void registerService(ServiceKind kind, std::string_view plistName) = 0;

    // Shows the settings where the user approves the app's background items.
    virtual void openSystemSettingsLoginItems() = 0;

    // Passes when the browser profile of the record is in force, unchanged.
    virtual void verifyBrowsersApplied(const BrowserReceipt& record, const PrivateFiles& files) = 0;
};

}  // namespace talvo
