#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/Bytes.hpp"
#include "core/RoutingControl.hpp"
#include "core/RoutingIdentity.hpp"
#include "core/SystemRoutingPlan.hpp"
#include "platform/LocalChannel.hpp"
#include "routing-helper/HelperEnvironment.hpp"

namespace talvo::routing_helper {

// The config-writer queue: one thread runs every task, one after another in
// the order they were submitted, so the routing store is used by one thread
// only and needs no lock of its own. Going away runs what is queued first.
class ConfigWriterQueue {
public:
    ConfigWriterQueue();
    ~ConfigWriterQueue();
    ConfigWriterQueue(const ConfigWriterQueue&) = delete;
    ConfigWriterQueue& operator=(const ConfigWriterQueue&) = delete;

    void submit(std::function<void()> task);

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool ending_ = false;
    std::thread thread_;
};

// One accepted connection's exported object: the peer's effective user,
// taken when it connected, and the listener's shared queue and control.
class Client : public std::enable_shared_from_this<Client> {
public:
    Client(uid_t uid, std::shared_ptr<ConfigWriterQueue> queue, std::shared_ptr<const RoutingControl> control,
           const HelperEnvironment& environment);

    // On the channel's thread: a request over the limit is answered at once
    // with code 1; any other is queued.
    void perform(Bytes request, LocalChannelListener::Reply reply) const;

    // On the queue: carries the request out for the console user and
    // answers with exactly one code (0 with the status, 1 failure, 2 not the
    // console user, 3 recovery needed).
    void handle(const Bytes& request, const LocalChannelListener::Reply& reply) const;

private:
    const uid_t uid_;
    const std::shared_ptr<ConfigWriterQueue> queue_;
    const std::shared_ptr<const RoutingControl> control_;
    const HelperEnvironment& environment_;
};

// Listener mode's one object: the queue and the control over the one root
// routing store, and the rule that decides which peers get a Client.
class Listener {
public:
    explicit Listener(const HelperEnvironment& environment);

    // A peer of effective user 500 or less is refused (its connection is
    // closed); any other gets a new Client.
    std::shared_ptr<Client> accept(uid_t effectiveUid) const;

private:
    const HelperEnvironment& environment_;
    const std::shared_ptr<ConfigWriterQueue> queue_;
    const std::shared_ptr<const RoutingControl> control_;
};

// The checks a staged plan's direct applications pass before the store sees
// them: the app itself at the path this helper runs from, and every entry a
// real bundle of its identifier under an applications folder. Throws
// SystemRoutingError (ownership, signature, application).
void checkStageApplications(const SystemRoutingPlan& plan, uid_t consoleUser, const HelperEnvironment& environment);

// The connection requirement: the peer runs the app, signed by this
// helper's team, judged on the very file it runs, and no code that the app
// and the system did not bring, none of it changed, with nothing tracing
// it. The checks that read no file's contents come first. Throws.
void checkPeerCode(const LocalChannelPeerCode& peer, const RoutingIdentity::Signer& signer,
                   const HelperEnvironment& environment);

// The program in listener mode: serves the channel until the process ends.
// Its exit status: 2 when it cannot start serving.
int listenerMode(const HelperEnvironment& environment);

}  // namespace talvo::routing_helper
