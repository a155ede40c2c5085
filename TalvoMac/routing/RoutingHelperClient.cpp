/*
 * Talks to the privileged routing helper over a local channel and manages the data daemon around
 * plan changes. request is the one path to the helper. It checks the request, the app's installed
 * location and signatures, and the control daemon, then sends one message and waits for a
 * RoutingReplyGate to settle, bounded by replyLimit and the stop token. Operations wraps request
 * and the daemon register and unregister calls as functions, so applyPlan, recoverPending and
 * removeRouting are built on them. applyPlan stops the data daemon, stages, restarts it and
 * commits, and rolls back on any failure.
 */
#include "TalvoMac/routing/RoutingHelperClient.hpp"

#include <unistd.h>

#include <system_error>

#include "TalvoMac/base/CancellablePause.hpp"
#include "core/Cancellation.hpp"
#include "core/SystemRoutingError.hpp"
#include "platform/Bundle.hpp"
#include "platform/StandInCodeSignature.hpp"
#include "platform/SystemPaths.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using Action = RoutingRequest::Action;

// fail throws at once, while failure wraps the same exception for the gate and promise.
[[noreturn]] void fail(SystemRoutingError error) { throw SystemRoutingException(error); }

std::exception_ptr failure(SystemRoutingError error) {
    return std::make_exception_ptr(SystemRoutingException(error));
}

RoutingRequest requestFor(Action action) {
    RoutingRequest request;
    request.action = action;
    return request;
}

RoutingRequest transactionRequest(Action action, const Uuid& transaction) {
    RoutingRequest request = requestFor(action);
    request.transaction = transaction;
    return request;
}

// Both statuses mean no service is registered.
bool absent(ServiceStatus status) {
    return status == ServiceStatus::notRegistered || status == ServiceStatus::notFound;
}

// What a reply means to the app: only code 0 with data within the limit is
// an answer; the helper's other failures are not told apart.
RoutingReplyGate::Outcome outcomeOf(ChannelReply reply) {
    // recoveryNeeded is checked first. A done reply with no data, or with more than
    // maximumReplySize bytes, counts as unavailable, like any other code.
    if (reply.code == std::int64_t(RoutingResultCode::recoveryNeeded)) {
        return failure(SystemRoutingError::recovery);
    }
    if (reply.code == std::int64_t(RoutingResultCode::done) && reply.data &&
        reply.data->size() <= RoutingRequest::maximumReplySize) {
        return std::move(*reply.data);
    }
    return failure(SystemRoutingError::unavailable);
}

// Puts the routing back after a failed apply, with a token that is never
// stopped: a restore that has started runs to its end. Throws the stopping
// error when it restored the state, SystemRoutingError::recovery when it
// cannot show that, and returns a status only when the commit had already
// taken effect.
RoutingStatus rollBack(const RoutingHelperClient::Operations& operations, const std::optional<SystemRoutingPlan>& plan,
                       const RoutingStatus& before, std::exception_ptr stopping, bool staged, bool commitSent) {
    // A default-constructed stop_token has no stop state, so none of the restore steps below can
    // be cancelled.
    const std::stop_token never;
    RoutingStatus status;
    try {
        // If even the status cannot be read, the data daemon is stopped and recovery is reported.
        status = operations.request(requestFor(Action::status), never);
    } catch (...) {
        operations.unregisterDataDaemon(never);
        fail(SystemRoutingError::recovery);
    }
    // The commit reached the helper: nothing is pending and the current plan is the requested one.
    // The apply took effect despite the failure, for example a lost reply, so its status is
    // returned.
    if (commitSent && !status.pending && status.current == plan) {
        return status;
    }
    operations.unregisterDataDaemon(never);
    // Staged and still pending: the transaction is rolled back, the data daemon is restarted only
    // if it was running before, and the original failure is rethrown.
    if (staged && status.pending) {
        operations.request(transactionRequest(Action::rollback, *status.pending), never);
        if (before.running) {
            operations.registerDataDaemon(never);
        }
        std::rethrow_exception(stopping);
    }
    // Nothing is pending and the hash is unchanged, so the stage never took effect and the earlier
    // state stands.
    if (status.currentHash == before.currentHash && !status.pending) {
        if (before.running) {
            operations.registerDataDaemon(never);
        }
        std::rethrow_exception(stopping);
    }
    // The state matches neither the requested plan nor the earlier one.
    fail(SystemRoutingError::recovery);
}

void deliver(std::promise<Bytes>& continuation, RoutingReplyGate::Outcome outcome) {
    if (auto* bytes = std::get_if<Bytes>(&outcome)) {
        continuation.set_value(std::move(*bytes));
    } else {
        continuation.set_exception(std::get<std::exception_ptr>(outcome));
    }
}

}  // namespace

// If finish has already run, for example on a cancellation before install, the outcome is
// delivered outside the lock and false tells the caller not to send. Otherwise finish keeps the
// continuation.
bool RoutingReplyGate::install(std::promise<Bytes> continuation) {
    std::unique_lock lock(lock_);
    if (result_) {
        Outcome outcome = *result_;
        lock.unlock();
        deliver(continuation, std::move(outcome));
        return false;
    }
    continuation_ = std::move(continuation);
    return true;
}

// The first outcome wins. A later call, such as a reply after a timeout or a cancellation after a
// reply, returns without effect.
void RoutingReplyGate::finish(Outcome outcome) {
    std::optional<std::promise<Bytes>> continuation;
    {
        std::lock_guard lock(lock_);
        if (result_) {
            return;
        }
        result_ = outcome;
        // The continuation is taken out under the lock and fulfilled after the lock is released,
        // so deliver never runs while holding lock_.
        continuation.swap(continuation_);
    }
    connection_->invalidate();
    if (continuation) {
        deliver(*continuation, std::move(outcome));
    }
}

RoutingHelperClient::Environment RoutingHelperClient::Environment::system() {
    return Environment{
        std::make_shared<LaunchdServiceManager>(),
        &systemCodeSignature(),
        Bundle::main().root(),
        fs::path(paths::applicationsDirectory),
        LocalChannelClient(),
        ::getuid(),
        std::chrono::milliseconds(8000),
        [] { return RoutingPreflight().snapshot(); },
        [](std::chrono::milliseconds pause, std::stop_token token) {
            // The pause is given in seconds, e.g. 250 ms becomes 0.25.
            cancellablePause(std::chrono::duration<double>(pause).count(), std::move(token));
        },
    };
}

RoutingHelperClient::RoutingHelperClient() : RoutingHelperClient(Environment::system()) {}

RoutingHelperClient::RoutingHelperClient(Environment environment) : environment_(std::move(environment)) {}

void RoutingHelperClient::makeDaemons() const {
    // call_once builds both DaemonService objects exactly once, even when several threads call it;
    // both accessors below call this first.
    std::call_once(daemonsMade_, [this] {
        controlDaemon_ = std::make_unique<DaemonService>(*environment_.serviceManager, std::string(controlDaemonPlist));
        dataDaemon_ = std::make_unique<DaemonService>(*environment_.serviceManager, std::string(dataDaemonPlist));
    });
}

const DaemonService& RoutingHelperClient::controlDaemon() const {
    makeDaemons();
    return *controlDaemon_;
}

const DaemonService& RoutingHelperClient::dataDaemon() const {
    makeDaemons();
    return *dataDaemon_;
}

RoutingIdentity::Signer RoutingHelperClient::verifyInstallation() const {
    // A trailing separator is dropped: "/Applications/X.app/" normalizes to a path with an empty
    // filename, and its parent is the bundle itself.
    fs::path bundle = environment_.bundle.lexically_normal();
    if (bundle.has_parent_path() && bundle.filename().empty()) {
        bundle = bundle.parent_path();
    }
    // Appending "" adds a trailing separator, so the prefix must end at a whole directory:
    // "/Applications/" does not match "/ApplicationsOld/X.app".
    const std::string prefix = (environment_.applicationsDirectory.lexically_normal() / "").string();
    if (bundle.string().rfind(prefix, 0) != 0 || bundle.extension() != ".app") {
        fail(SystemRoutingError::signature);
    }
    // A bundle reached through a symbolic link anywhere on its path is
    // refused: the check below would otherwise judge the link's target.
    std::error_code error;
    if (fs::canonical(bundle, error) != bundle || error) {
        fail(SystemRoutingError::signature);
    }
    const CodeSignature& codeSignature = *environment_.codeSignature;
    // The app and the helper inside it must both carry the signer of the running process.
    const RoutingIdentity::Signer signer = RoutingIdentity::currentSigner(codeSignature);
    RoutingIdentity::verify(bundle, RoutingIdentity::appID, signer, codeSignature);
    RoutingIdentity::verify(bundle / paths::bundleRoutingHelper, RoutingIdentity::helperID, signer, codeSignature);
    return signer;
}

RoutingStatus RoutingHelperClient::request(const RoutingRequest& request, std::stop_token token) const {
    // Every check runs before a connection is made: the request for this user, the installation,
    // an enabled control daemon and the encoded size.
    request.validate(environment_.user);
    const RoutingIdentity::Signer signer = verifyInstallation();
    if (controlDaemon().status() != ServiceStatus::enabled) {
        fail(SystemRoutingError::unavailable);
    }
    Bytes body = request.data();
    if (body.size() > RoutingRequest::maximumSize) {
        fail(SystemRoutingError::policy);
    }
    const std::shared_ptr<LocalChannelConnection> connection =
        environment_.channel.connection(RoutingRequest::maximumReplySize);
    // The channel proves the helper by its root socket and root peer; the
    // requirement is still built so a signer it cannot name stops here.
    RoutingIdentity::requirement(RoutingIdentity::helperID, signer);

    // The gate is shared by the cancellation callback, the reply handler, the error handler and
    // the timeout; whichever finishes it first sets the outcome.
    const auto gate = std::make_shared<RoutingReplyGate>(connection);
    std::promise<Bytes> continuation;
    std::future<Bytes> outcome = continuation.get_future();
    {
        // If the token is already stopped, the callback runs in the stop_callback constructor, so
        // install delivers the cancellation and nothing is sent.
        const std::stop_callback cancel(token, [gate] { gate->finish(std::make_exception_ptr(TaskCancelled())); });
        if (gate->install(std::move(continuation))) {
            connection->resume(
                std::move(body), [gate](ChannelReply reply) { gate->finish(outcomeOf(std::move(reply))); },
                [gate] { gate->finish(failure(SystemRoutingError::unavailable)); });
            const auto deadline = std::chrono::steady_clock::now() + environment_.replyLimit;
            // A timeout is reported as unavailable; the gate ignores a reply that arrives later.
            if (outcome.wait_until(deadline) == std::future_status::timeout) {
                gate->finish(failure(SystemRoutingError::unavailable));
            }
        }
    }
    connection->join();
    // get rethrows a cancellation, timeout or helper failure that was set through the gate.
    const Bytes reply = outcome.get();

    RoutingStatus status = RoutingStatus::decode(reply);
    // A current plan must validate and belong to this user; a plan owned by another user is
    // refused as ownership.
    if (status.current) {
        status.current->validate();
        if (status.current->ownerUID != environment_.user) {
            fail(SystemRoutingError::ownership);
        }
    }
    return status;
}

void RoutingHelperClient::unregisterDataDaemon(std::stop_token token) const {
    verifyInstallation();
    const ServiceStatus status = dataDaemon().status();
    // Only an enabled service, or one awaiting approval, is unregistered. The helper must then
    // report the daemon not running, or recovery is needed.
    if (status == ServiceStatus::enabled || status == ServiceStatus::requiresApproval) {
        dataDaemon().unregisterService();
    }
    if (request(requestFor(Action::status), token).running) {
        fail(SystemRoutingError::recovery);
    }
}

void RoutingHelperClient::registerDataDaemon(std::stop_token token) const {
    verifyInstallation();
    // A service that is already registered is not registered over; it is refused as recovery.
    if (!absent(dataDaemon().status())) {
        fail(SystemRoutingError::recovery);
    }
    dataDaemon().registerService();
    if (dataDaemon().status() != ServiceStatus::enabled) {
        fail(SystemRoutingError::unavailable);
    }
    // Each attempt checks, then pauses 250 ms. Attempt 19 pauses once more and fails, so this is
    // 20 checks over about 5 seconds for a running daemon and a routing interface.
    for (int attempt = 0;; ++attempt) {
        throwIfCancelled(token);
        if (request(requestFor(Action::status), token).running &&
            RoutingPreflight::hasRoutingInterface(environment_.snapshot())) {
            return;
        }
        environment_.pause(std::chrono::milliseconds(250), token);
        if (attempt == 19) {
            // The daemon stays registered: the next flow finds it and stops it.
            fail(SystemRoutingError::unavailable);
        }
    }
}

RoutingHelperClient::Operations RoutingHelperClient::operations() const {
    // The lambdas capture this, so the Operations must not outlive the client.
    return Operations{
        [this](const RoutingRequest& request, std::stop_token token) { return this->request(request, token); },
        [this](std::stop_token token) { unregisterDataDaemon(token); },
        [this](std::stop_token token) { registerDataDaemon(token); },
    };
}

// With nothing pending, the status is returned as read. Otherwise the data daemon is stopped and
// the transaction rolled back. The daemon is restarted only when asked and a plan is still
// current, and a fresh status is returned.
RoutingStatus RoutingHelperClient::Operations::recoverPending(bool reregister, std::stop_token token) const {
    const RoutingStatus status = request(requestFor(Action::status), token);
    if (!status.pending) {
        return status;
    }
    unregisterDataDaemon(token);
    const RoutingStatus rolledBack = request(transactionRequest(Action::rollback, *status.pending), token);
    if (reregister && rolledBack.current) {
        registerDataDaemon(token);
    }
    return request(requestFor(Action::status), token);
}

RoutingStatus RoutingHelperClient::Operations::applyPlan(const std::optional<SystemRoutingPlan>& plan,
                                                         std::stop_token token) const {
    const RoutingStatus before = request(requestFor(Action::status), token);
    // A transaction left pending from earlier must be recovered before a new one starts.
    if (before.pending) {
        fail(SystemRoutingError::recovery);
    }
    // No plan is wanted and none is current, so nothing changes and the daemon is left alone.
    if (!plan && !before.current) {
        return before;
    }
    unregisterDataDaemon(token);

    // staged is set before the stage request is sent, so a failure inside that request still lets
    // rollBack check for a pending transaction; commitSent works the same way for the commit.
    bool staged = false;
    bool commitSent = false;
    try {
        throwIfCancelled(token);
        if (plan) {
            request(requestFor(Action::prepareCore), token);
        }
        RoutingRequest stage = requestFor(Action::stage);
        stage.plan = plan;
        stage.expectedHash = before.currentHash;
        staged = true;
        const RoutingStatus stagedStatus = request(stage, token);
        if (!stagedStatus.pending) {
            fail(SystemRoutingError::recovery);
        }
        // The data daemon is restarted only for a new plan; a removal leaves it stopped.
        if (plan) {
            registerDataDaemon(token);
        }
        throwIfCancelled(token);
        commitSent = true;
        return request(transactionRequest(Action::commit, *stagedStatus.pending), token);
    } catch (...) {
        return rollBack(*this, plan, before, std::current_exception(), staged, commitSent);
    }
}

void RoutingHelperClient::removeRouting(std::stop_token token) const {
    removeRouting(operations(), std::move(token));
}

void RoutingHelperClient::removeRouting(const Operations& operations, std::stop_token token) const {
    // Both daemons absent means nothing is installed. A data daemon without a control daemon is
    // inconsistent and is refused as recovery.
    const ServiceStatus control = controlDaemon().status();
    if (absent(control)) {
        if (absent(dataDaemon().status())) {
            return;
        }
        fail(SystemRoutingError::recovery);
    }
    if (control != ServiceStatus::enabled) {
        fail(SystemRoutingError::unavailable);
    }
    RoutingStatus status = operations.request(requestFor(Action::status), token);
    if (status.pending) {
        // reregister is false because the routing is being removed.
        status = operations.recoverPending(false, token);
    }
    // A current plan is removed through applyPlan, which also stops the data daemon; without one,
    // the daemon is stopped directly.
    if (status.current) {
        operations.applyPlan(std::nullopt, token);
    } else {
        operations.unregisterDataDaemon(token);
    }
    // The control daemon is unregistered last because every helper request before this needs it
    // enabled.
    operations.request(requestFor(Action::discardCore), token);
    controlDaemon().unregisterService();
}

}  // namespace talvo
