#pragma once

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "core/Bytes.hpp"
#include "core/RoutingIdentity.hpp"
#include "core/RoutingPreflight.hpp"
#include "core/RoutingRequest.hpp"
#include "core/RoutingStatus.hpp"
#include "core/SystemRoutingPlan.hpp"
#include "platform/LocalChannel.hpp"
#include "platform/ServiceManager.hpp"

namespace talvo {

// One routing daemon of the bundle as the service manager registers it, by
// its property-list name.
class DaemonService {
public:
    DaemonService(ServiceManager& manager, std::string plistName)
        : manager_(manager), plistName_(std::move(plistName)) {}

    ServiceStatus status() const { return manager_.status(ServiceKind::daemon, plistName_); }
    void registerService() const { manager_.registerService(ServiceKind::daemon, plistName_); }
    void unregisterService() const { manager_.unregisterService(ServiceKind::daemon, plistName_); }

private:
    ServiceManager& manager_;
    const std::string plistName_;
};

// The one-shot meeting point of a request's outcomes: the reply, the
// connection's close or failure, the deadline and the cancellation all end
// in finish(), and the first one wins. Recording it invalidates the
// connection; a later outcome changes nothing.
class RoutingReplyGate {
public:
    using Outcome = std::variant<Bytes, std::exception_ptr>;

    explicit RoutingReplyGate(std::shared_ptr<LocalChannelConnection> connection)
        : connection_(std::move(connection)) {}

    // Keeps the waiting request's continuation; when an outcome is already
    // recorded, resumes it with that outcome at once and returns false.
    bool install(std::promise<Bytes> continuation);
    void finish(Outcome outcome);

private:
    std::mutex lock_;
    std::optional<std::promise<Bytes>> continuation_;
    std::optional<Outcome> result_;
    const std::shared_ptr<LocalChannelConnection> connection_;
};

// The desktop app's side of the routing helper: the two routing daemons,
// the check that the app and the helper beside it are the installed, signed
// programs, one request over the helper's channel, and the flows built from
// requests (apply a plan, recover an unfinished change, remove all routing).
// It keeps no state between calls beyond the two daemon handles; the
// helper's store and the service manager's registrations hold the rest.
// Every operation runs on the calling operation's thread and observes its
// stop token; a stop shows as TaskCancelled.
class RoutingHelperClient {
public:
    static constexpr std::string_view controlDaemonPlist = "com.talvo.ip.routing.control.plist";
    static constexpr std::string_view dataDaemonPlist = "com.talvo.ip.routing.data.plist";

    // What the client is given; the defaults are the running system's.
    struct Environment {
        std::shared_ptr<ServiceManager> serviceManager;
        const CodeSignature* codeSignature = nullptr;
        // The running app's bundle and where installed apps must lie.
        std::filesystem::path bundle;
        std::filesystem::path applicationsDirectory;
        LocalChannelClient channel;
        // The app process's real user.
        uid_t user = 0;
        std::chrono::milliseconds replyLimit{8000};
        std::function<RoutingPreflight::Snapshot()> snapshot;
        std::function<void(std::chrono::milliseconds, std::stop_token)> pause;

        static Environment system();
    };

    // The three steps the apply and recovery flows are written against, so
    // that they do not depend on the channel.
    struct Operations {
        std::function<RoutingStatus(const RoutingRequest&, std::stop_token)> request;
        std::function<void(std::stop_token)> unregisterDataDaemon;
        std::function<void(std::stop_token)> registerDataDaemon;

        // Applies `plan` (none: removes the current one) through stage and
        // commit with the routing core stopped in between, and returns the
        // helper's status after the commit, or the unchanged status when
        // there is nothing to do. A failure after the core was stopped puts
        // the routing back as it was (SystemRoutingError or the stopping
        // error is thrown) unless the commit had taken effect (its status is
        // returned). That restoring runs to its end even when `token` stops.
        RoutingStatus applyPlan(const std::optional<SystemRoutingPlan>& plan, std::stop_token token) const;

        // Rolls an unfinished change back, with the routing core stopped,
        // and returns the status afterwards; starts the core again when
        // `reregister` and a plan is still committed.
        RoutingStatus recoverPending(bool reregister, std::stop_token token) const;
    };

    RoutingHelperClient();
    explicit RoutingHelperClient(Environment environment);

    // The two daemons, made once, on first use.
    const DaemonService& controlDaemon() const;
    const DaemonService& dataDaemon() const;

    // Checks that the running app is the installed, signed app under the
    // applications directory and that the helper beside it carries the same
    // signer; returns that signer. Throws SystemRoutingError::signature.
    RoutingIdentity::Signer verifyInstallation() const;

    // Sends one request to the helper and returns its status after the
    // action. Nothing is sent when a check before the connection fails or
    // the token is already stopped.
    RoutingStatus request(const RoutingRequest& request, std::stop_token token) const;

    // Registers the routing data daemon and returns once the routing core
    // runs with its routing interface up (at most 20 status requests).
    void registerDataDaemon(std::stop_token token) const;
    // Unregisters it and returns once the helper reports the core stopped.
    void unregisterDataDaemon(std::stop_token token) const;

    // Removes every routing and both routing daemons; returns normally when
    // none remains. The uninstall flow awaits it.
    void removeRouting(std::stop_token token = {}) const;
    // The same over given operations, for the flows' tests.
    void removeRouting(const Operations& operations, std::stop_token token) const;

    // The record of this client's three operations.
    Operations operations() const;

private:
    void makeDaemons() const;

    const Environment environment_;
    mutable std::once_flag daemonsMade_;
    mutable std::unique_ptr<DaemonService> controlDaemon_;
    mutable std::unique_ptr<DaemonService> dataDaemon_;
};

}  // namespace talvo
