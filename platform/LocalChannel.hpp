#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "core/Bytes.hpp"
#include "core/UniqueFd.hpp"
#include "platform/ConnectionSlots.hpp"
#include "platform/SystemPaths.hpp"

// The routing helper's privileged local channel: one exchange per
// connection, a request's bytes out and a signed 64-bit code with optional
// data back. On Linux it is a Unix stream socket in a directory that only
// root may change. The server learns its peer from the kernel (SO_PEERCRED)
// and checks the code signature of the peer's executable; the client, which
// cannot read a root process's executable, trusts the socket only when root
// owns it, its directory and the process that answers.
//
// On the wire a request is its bytes, ended by the client's half-close; a
// reply is the code (8 bytes, big-endian two's complement), one byte that
// says whether data follows (0 none, 1 data), then the data up to the
// server's close. So "no data" and "zero bytes of data" stay two answers.
namespace talvo {

struct ChannelReply {
    std::int64_t code = 0;
    std::optional<Bytes> data;

    bool operator==(const ChannelReply&) const = default;
};

// A server that cannot be set up: its directory or socket is not as it must
// be, or another server answers there.
class LocalChannelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One connection of the client, carrying one request. It is made idle;
// resume() starts the exchange on a thread of its own, which ends in exactly
// one call of the reply or the closed handler unless the connection is
// invalidated first. Invalidation is final: an idle connection never
// connects, a running one stops at its next wait and calls no handler.
class LocalChannelConnection {
public:
    using ReplyHandler = std::function<void(ChannelReply)>;
    using ClosedHandler = std::function<void()>;

    // `replyCap`: data beyond this many bytes is not read; the reply then
    // carries `replyCap` + 1 bytes, so the caller sees that it was too long.
    LocalChannelConnection(std::filesystem::path socket, uid_t serverUid, std::size_t replyCap);
    ~LocalChannelConnection();
    LocalChannelConnection(const LocalChannelConnection&) = delete;
    LocalChannelConnection& operator=(const LocalChannelConnection&) = delete;

    void resume(Bytes request, ReplyHandler reply, ClosedHandler closed);
    void invalidate() noexcept;
    // Waits for the exchange's thread; call after invalidate() or after a
    // handler ran, never from a handler.
    void join() noexcept;

private:
    std::optional<ChannelReply> exchange(BytesView request);

    const std::filesystem::path socket_;
    const uid_t serverUid_;
    const std::size_t replyCap_;
    UniqueFd wake_;
    std::mutex mutex_;
    bool invalidated_ = false;
    std::thread thread_;
};

// Makes the client's connections to one socket served by `serverUid` (root
// outside tests).
class LocalChannelClient {
public:
    explicit LocalChannelClient(std::filesystem::path socket = std::filesystem::path(paths::routingChannelSocket),
                                uid_t serverUid = 0);

    std::shared_ptr<LocalChannelConnection> connection(std::size_t replyCap) const;

private:
    const std::filesystem::path socket_;
    const uid_t serverUid_;
};

// Who connected, as the kernel saw it at connect time.
struct LocalChannelPeer {
    uid_t uid = 0;  // effective user id
    pid_t pid = 0;
};

// The code a peer runs, for the server's check: the executable the process
// runs, open (the very file, even when its path was unlinked or replaced
// since), the path the system names for it, and the process, also held by
// its directory under /proc (PeerProcess::open), which stays that process's.
// A process that no longer runs that very file once the check has passed
// (it executed another program or ended) is refused all the same.
struct LocalChannelPeerCode {
    pid_t pid = 0;
    int process = -1;
    int executable = -1;
    std::filesystem::path executablePath;
};

// The server side. Each connection is served on a thread of its own, so a
// peer that stalls or floods holds only its own connection: the request is
// read with a deadline and reading stops after `readCap` bytes. Connections
// are served at once as far as `shares` allows, judged by the user the
// kernel names for the peer before anything else is done for it; one more
// is closed at once, and no connection that cannot be served ends the
// server.
class LocalChannelListener {
public:
    // Answers the request; may be called from any thread, once.
    using Reply = std::function<void(ChannelReply)>;
    // What an accepted connection exports: takes the request's bytes and the
    // reply.
    using Exported = std::function<void(Bytes request, Reply reply)>;
    // Decides on a peer whose code passed the check; an empty result refuses
    // it and its connection is closed without a reply.
    using AcceptRule = std::function<Exported(const LocalChannelPeer&)>;
    // Throws for a peer whose code is not the code the server serves.
    using PeerCheck = std::function<void(const LocalChannelPeerCode&)>;
    // Runs a connection's service on a new thread; throws when it cannot
    // (std::system_error, as std::thread does).
    using ThreadStarter = std::function<void(std::function<void()>)>;

    LocalChannelListener(std::filesystem::path socket, PeerCheck peerCheck, std::size_t readCap,
                         uid_t directoryOwner = 0, std::chrono::milliseconds readLimit = std::chrono::seconds(5),
                         ConnectionShares shares = {}, ThreadStarter startThread = {});
    ~LocalChannelListener();
    LocalChannelListener(const LocalChannelListener&) = delete;
    LocalChannelListener& operator=(const LocalChannelListener&) = delete;

    // Makes the directory (mode 0755 when new) and binds the socket (mode
    // 0666, so any local user may connect). Throws LocalChannelError.
    void listen();

    // Serves until `stop` is requested, then waits for the connections still
    // open (each bounded by its deadlines and by the reply).
    void serve(const AcceptRule& accept, std::stop_token stop);

private:
    // Whether a connection of `uid` gets a slot; takes it when it does.
    bool takeSlot(uid_t uid);
    void releaseSlot(uid_t uid);
    void serveConnection(UniqueFd connection, const ucred& peer, unsigned long long accepted,
                         const AcceptRule& accept, int stop);

    const std::filesystem::path socket_;
    const PeerCheck peerCheck_;
    const std::size_t readCap_;
    const uid_t directoryOwner_;
    const std::chrono::milliseconds readLimit_;
    const std::function<uid_t()> favoured_;
    const ThreadStarter startThread_;
    UniqueFd listening_;
    std::mutex mutex_;
    std::condition_variable idle_;
    ConnectionSlots slots_;
};

}  // namespace talvo
