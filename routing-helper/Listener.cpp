/*
 * Serves the routing helper's local channel as root. listenerMode checks the helper's own signer,
 * opens the channel, and admits only peers whose executable is root's, unchanged and meets the
 * app's requirement for that signer. Each accepted user gets a Client, and all Clients share one
 * ConfigWriterQueue and one RoutingControl, so requests from every connection run one at a time on
 * the queue's single thread. A request is carried out only when its sender is the console user at
 * the moment it runs. Stage requests first have every named application checked against its bundle
 * on disk.
 */
#include "routing-helper/Listener.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "core/RoutingRequest.hpp"
#include "core/SystemRoutingError.hpp"
#include "platform/Bundle.hpp"
#include "routing-helper/RouteMode.hpp"

namespace talvo::routing_helper {
namespace {

namespace fs = std::filesystem;
using Action = RoutingRequest::Action;

// Every check below refuses with this exception, and Client::handle maps its error to a reply
// code.
[[noreturn]] void fail(SystemRoutingError error) { throw SystemRoutingException(error); }

ChannelReply code(RoutingResultCode result) { return ChannelReply{std::int64_t(result), std::nullopt}; }

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// No component of the path is a symbolic link (and the path exists).
bool unchangedByLinks(const fs::path& path) {
    std::error_code error;
    const fs::path resolved = fs::canonical(path, error);
    // canonical fails on a missing path. A link, a "." or ".." part, or a trailing separator makes
    // the result differ from the path, so only an already canonical path passes.
    return !error && resolved == path;
}

bool isExecutableFile(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void checkApplication(const RoutedApplication& application, std::string_view userApplications,
                      const HelperEnvironment& environment) {
    const fs::path bundlePath(application.bundlePath);
    // Appending an empty path adds a trailing separator: "/Applications" gives "/Applications/",
    // so "/ApplicationsX/..." fails the prefix test.
    const std::string systemApplications = (environment.applicationsDirectory / "").string();
    std::error_code error;
    if (!unchangedByLinks(bundlePath) ||
        (!startsWith(application.bundlePath, systemApplications) &&
         !startsWith(application.bundlePath, userApplications)) ||
        !fs::is_directory(bundlePath, error)) {
        fail(SystemRoutingError::application);
    }
    const Bundle bundle(bundlePath);
    const PropertyList* identifier = bundle.info("CFBundleIdentifier");
    if (identifier == nullptr || identifier->string() == nullptr ||
        *identifier->string() != application.bundleIdentifier) {
        fail(SystemRoutingError::application);
    }
    const PropertyList* executableName = bundle.info("CFBundleExecutable");
    if (executableName == nullptr || executableName->string() == nullptr || executableName->string()->empty()) {
        fail(SystemRoutingError::application);
    }
    // The name comes from the bundle's Info.plist and may hold ".." or "/", so the resolved path
    // must still lie under this bundle's Contents.
    const fs::path executable = bundle.contents() / "MacOS" / *executableName->string();
    const fs::path resolved = fs::weakly_canonical(executable, error);
    if (error || !startsWith(resolved.string(), application.bundlePath + "/Contents/") ||
        !isExecutableFile(executable)) {
        fail(SystemRoutingError::application);
    }
}

}  // namespace

ConfigWriterQueue::ConfigWriterQueue()
    : thread_([this] {
          std::unique_lock lock(mutex_);
          for (;;) {
              // The predicate guards against spurious wakeups. With ending_ set, the worker still
              // runs every queued task before it returns, so the destructor's join waits for them.
              ready_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
              if (tasks_.empty()) {
                  return;
              }
              std::function<void()> task = std::move(tasks_.front());
              tasks_.pop_front();
              // The lock is dropped while a task runs, so submit can queue more without waiting
              // for a write to finish.
              lock.unlock();
              task();
              lock.lock();
          }
      }) {}

ConfigWriterQueue::~ConfigWriterQueue() {
    {
        std::lock_guard lock(mutex_);
        // Setting ending_ under the mutex before notifying keeps the worker from missing the
        // wakeup between its check and its wait.
        ending_ = true;
    }
    ready_.notify_all();
    thread_.join();
}

void ConfigWriterQueue::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    ready_.notify_all();
}

Client::Client(uid_t uid, std::shared_ptr<ConfigWriterQueue> queue, std::shared_ptr<const RoutingControl> control,
               const HelperEnvironment& environment)
    : uid_(uid), queue_(std::move(queue)), control_(std::move(control)), environment_(environment) {}

void Client::perform(Bytes request, LocalChannelListener::Reply reply) const {
    // Oversized requests are answered at once, before they take a place in the shared queue.
    if (request.size() > RoutingRequest::maximumSize) {
        reply(code(RoutingResultCode::failed));
        return;
    }
    // shared_from_this keeps the client alive until its queued task has run.
    queue_->submit([self = shared_from_this(), request = std::move(request), reply = std::move(reply)] {
        self->handle(request, reply);
    });
}

void Client::handle(const Bytes& bytes, const LocalChannelListener::Reply& reply) const {
    // The console user is read when the task runs, not when it was queued. A request waiting
    // behind others is therefore refused if the console user changed in the meantime.
    const uid_t console = environment_.consoleUser->uid();
    if (console != uid_) {
        reply(code(RoutingResultCode::notConsoleUser));
        return;
    }
    try {
        const RoutingRequest request = RoutingRequest::decode(bytes);
        request.validate(console);
        RootRoutingStore& store = *control_->store;
        // For its errors only: a store that breaks its rules for this user
        // refuses every request.
        store.status(console);
        // prepareCore is answered with the store's status after the bundled core is installed, not
        // with RoutingControl's result.
        if (request.action == Action::prepareCore) {
            installBundledCore(store, environment_);
            reply(ChannelReply{std::int64_t(RoutingResultCode::done), store.status(console).data()});
            return;
        }
        if (request.action == Action::stage && request.plan) {
            checkStageApplications(*request.plan, console, environment_);
        }
        reply(ChannelReply{std::int64_t(RoutingResultCode::done), control_->perform(bytes, console)});
    } catch (const SystemRoutingException& error) {
        // Only the recovery error is told apart; every other failure, known or not, reads as
        // failed.
        reply(code(error.error() == SystemRoutingError::recovery ? RoutingResultCode::recoveryNeeded
                                                                  : RoutingResultCode::failed));
    } catch (...) {
        reply(code(RoutingResultCode::failed));
    }
}

Listener::Listener(const HelperEnvironment& environment)
    : environment_(environment),
      queue_(std::make_shared<ConfigWriterQueue>()),
      control_(std::make_shared<const RoutingControl>(
          std::make_shared<RootRoutingStore>(environment.storeDirectory, environment.storeOwner))) {}

std::shared_ptr<Client> Listener::accept(uid_t effectiveUid) const {
    // Account numbers up to 500 are refused, and a null client makes the serve callback export
    // nothing to that peer.
    if (effectiveUid <= lastSystemUser) {
        return nullptr;
    }
    return std::make_shared<Client>(effectiveUid, queue_, control_, environment_);
}

void checkStageApplications(const SystemRoutingPlan& plan, uid_t consoleUser, const HelperEnvironment& environment) {
    const std::optional<UserAccount> account = environment.account(consoleUser);
    // Without a home directory the user's Applications folder cannot be placed, so the request
    // fails as an ownership error.
    if (!account || !account->home) {
        fail(SystemRoutingError::ownership);
    }
    const std::string userApplications = (fs::path(*account->home) / "Applications" / "").string();
    const BundleContents bundle = verifiedBundleContents(environment);
    const std::string app = bundle.contents.parent_path().string();

    if (!plan.directApplications) {
        fail(SystemRoutingError::signature);
    }
    const std::vector<RoutedApplication>& direct = *plan.directApplications;
    const auto self = std::find_if(direct.begin(), direct.end(), [](const RoutedApplication& application) {
        return application.bundleIdentifier == RoutingIdentity::appID;
    });
    // The plan must route this app itself, at its installed path. Only the first entry with the
    // app's identifier is compared.
    if (self == direct.end() || self->bundlePath != app) {
        fail(SystemRoutingError::signature);
    }
    for (const RoutedApplication& application : direct) {
        checkApplication(application, userApplications, environment);
    }
}

void checkPeerCode(const LocalChannelPeerCode& peer, const RoutingIdentity::Signer& signer,
                   const HelperEnvironment& environment) {
    // Everything that costs little comes before the signature, which hashes
    // files: a peer whose code is not root's, or is traced or changed, is
    // refused without a byte of its files read.
    struct stat status {};
    // fstat on the open descriptor checks the very file the peer runs. A file that group or others
    // may write is refused even when root owns it.
    if (::fstat(peer.executable, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0 ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw PeerProcess::PeerProcessError("the executable is not a file of root's that only root may write");
    }
    environment.requireTrustedCode(peer.process, peer.executable);
    environment.codeSignature->checkOpenExecutable(
        peer.executable, peer.executablePath, CodeValidation::checkAllArchitectures | CodeValidation::strictValidate,
        RoutingIdentity::requirement(RoutingIdentity::appID, signer));
}

int listenerMode(const HelperEnvironment& environment) {
    RoutingIdentity::Signer signer;
    try {
        signer = RoutingIdentity::currentSigner(*environment.codeSignature);
        // The listener serves only when the helper itself has a developerID signer; otherwise it
        // exits with status 2.
        if (signer.kind != RoutingIdentity::Signer::Kind::developerID) {
            return 2;
        }
        // Building the requirement once here makes a signer without a usable requirement end the
        // program with status 2 before the channel opens.
        RoutingIdentity::requirement(RoutingIdentity::appID, signer);
    } catch (...) {
        return 2;
    }
    const Listener listener(environment);
    LocalChannelListener channel(
        environment.channelSocket, [&](const LocalChannelPeerCode& peer) { checkPeerCode(peer, signer, environment); },
        RoutingRequest::maximumSize + 1, environment.channelOwner, std::chrono::seconds(5),
        // Only the console user's requests are carried out: the reserve is
        // theirs, whatever other users connect.
        ConnectionShares{.favoured = [&environment] { return environment.consoleUser->uid(); }});
    try {
        channel.listen();
    } catch (...) {
        return 2;
    }
    channel.serve(
        [&](const LocalChannelPeer& peer) -> LocalChannelListener::Exported {
            std::shared_ptr<Client> client = listener.accept(peer.uid);
            if (!client) {
                return {};
            }
            return [client](Bytes request, LocalChannelListener::Reply reply) {
                client->perform(std::move(request), std::move(reply));
            };
        },
        std::stop_token());
    return 0;
}

}  // namespace talvo::routing_helper
