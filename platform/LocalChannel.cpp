#include "platform/LocalChannel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <system_error>

#include "core/DescriptorIo.hpp"
#include "platform/PeerProcess.hpp"

namespace talvo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t replyHeaderSize = 9;
constexpr int backlog = 64;

enum class Wait { ready, stopped, timedOut, failed };

// Waits until `fd` is ready for `events`, `wake` becomes readable, or the
// deadline passes (none: no deadline).
Wait waitFor(int fd, short events, int wake, std::optional<Clock::time_point> deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                return Wait::timedOut;
            }
            timeout = int(std::min<long long>(left, 60000));
        }
        std::array<pollfd, 2> entries{pollfd{fd, events, 0}, pollfd{wake, POLLIN, 0}};
        const int ready = ::poll(entries.data(), entries.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Wait::failed;
        }
        if (entries[1].revents != 0) {
            return Wait::stopped;
        }
        if (entries[0].revents != 0) {
            return Wait::ready;
        }
    }
}

sockaddr_un addressOf(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (path.size() >= sizeof(address.sun_path)) {
        throw LocalChannelError("the socket path is too long");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

UniqueFd newSocket() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    return fd;
}

UniqueFd newEventFd() {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    return fd;
}

void signal(int eventFd) noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(eventFd, &one, sizeof one);
}

std::optional<ucred> peerOf(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
        return std::nullopt;
    }
    return peer;
}

// The executable a process runs, opened through the link the system keeps
// for it, which opens the running file itself, and the path the link names.
std::optional<std::pair<UniqueFd, std::filesystem::path>> executableOf(int process) {
    UniqueFd file(::openat(process, "exe", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    std::array<char, 4096> named{};
    const ssize_t length = ::readlinkat(process, "exe", named.data(), named.size());
    if (!file || length <= 0 || std::size_t(length) >= named.size()) {
        return std::nullopt;
    }
    return std::pair{std::move(file), std::filesystem::path(std::string(named.data(), std::size_t(length)))};
}

// A descriptor for the very process that connected, which its number names
// only as long as it lives; none where the kernel keeps none.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
enum class PeerHandle { held, unsupported, gone };
PeerHandle peerPidFd(int fd, UniqueFd& pidFd) {
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &value, &length) == 0 && length == sizeof value && value >= 0) {
        pidFd.reset(value);
        return PeerHandle::held;
    }
    return errno == ENOPROTOOPT ? PeerHandle::unsupported : PeerHandle::gone;
}

// Whether the process behind `pidFd` still lives, and so still holds its number.
bool alive(int pidFd) { return ::syscall(SYS_pidfd_send_signal, pidFd, 0, nullptr, 0) == 0; }

// Sends all of `data`; false when the peer or the deadline stops it.
bool sendAll(int fd, BytesView data, int wake, std::optional<Clock::time_point> deadline) {
    while (!data.empty()) {
        const ssize_t count = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (count > 0) {
            data = data.subspan(std::size_t(count));
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitFor(fd, POLLOUT, wake, deadline) != Wait::ready) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

enum class Read { done, full, stopped, failed };

// Appends what the peer sends to `into` until its end or until `into`
// holds `cap` bytes.
Read receive(int fd, Bytes& into, std::size_t cap, int wake, std::optional<Clock::time_point> deadline) {
    std::array<std::uint8_t, 16384> buffer;
    while (into.size() < cap) {
        const ssize_t count = ::recv(fd, buffer.data(), std::min(buffer.size(), cap - into.size()), 0);
        if (count > 0) {
            into.insert(into.end(), buffer.data(), buffer.data() + count);
        } else if (count == 0) {
            return Read::done;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const Wait wait = waitFor(fd, POLLIN, wake, deadline);
            if (wait == Wait::stopped) {
                return Read::stopped;
            }
            if (wait != Wait::ready) {
                return Read::failed;
            }
        } else {
            return Read::failed;
        }
    }
    return Read::full;
}

// Reads and drops what the peer still sends, until its end or the deadline.
// A socket closed with unread bytes resets the connection, and the peer
// then loses the reply it was sent; with the read side shut down first, the
// peer's sending fails at once and only what is already queued is left.
void drain(int fd, int wake, Clock::time_point deadline) {
    std::array<std::uint8_t, 16384> buffer;
    for (;;) {
        const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (count > 0 || (count < 0 && errno == EINTR)) {
            continue;
        }
        if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ||
            waitFor(fd, POLLIN, wake, deadline) != Wait::ready) {
            return;
        }
    }
}

// Root's directory, not writable by anyone else, so no one else can put
// another socket in its place.
bool ownedUnwritable(const struct stat& status, uid_t owner) {
    return status.st_uid == owner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

struct Stopped {};

}  // namespace

LocalChannelConnection::LocalChannelConnection(std::filesystem::path socket, uid_t serverUid, std::size_t replyCap)
    : socket_(std::move(socket)), serverUid_(serverUid), replyCap_(replyCap), wake_(newEventFd()) {}

LocalChannelConnection::~LocalChannelConnection() {
    invalidate();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

void LocalChannelConnection::resume(Bytes request, ReplyHandler reply, ClosedHandler closed) {
    std::lock_guard lock(mutex_);
    if (invalidated_ || thread_.joinable()) {
        return;
    }
    thread_ = std::thread([this, request = std::move(request), reply = std::move(reply),
                           closed = std::move(closed)] {
        std::optional<ChannelReply> answer;
        try {
            answer = exchange(request);
        } catch (const Stopped&) {
            return;
        } catch (const std::exception&) {
        }
        if (answer) {
            reply(std::move(*answer));
        } else {
            closed();
        }
    });
}

void LocalChannelConnection::invalidate() noexcept {
    std::lock_guard lock(mutex_);
    invalidated_ = true;
    signal(wake_.get());
}

void LocalChannelConnection::join() noexcept {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

std::optional<ChannelReply> LocalChannelConnection::exchange(BytesView request) {
    struct stat status {};
    if (::lstat(socket_.parent_path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        !ownedUnwritable(status, serverUid_)) {
        return std::nullopt;
    }
    // The socket itself must be writable by every user, or they could not
    // connect; the directory above is what keeps it from being replaced.
    if (::lstat(socket_.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_uid != serverUid_) {
        return std::nullopt;
    }

    const sockaddr_un address = addressOf(socket_);
    UniqueFd fd = newSocket();
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            return std::nullopt;
        }
        // The server's backlog is full: try again shortly, unless stopped.
        if (waitFor(wake_.get(), POLLIN, wake_.get(), Clock::now() + std::chrono::milliseconds(20)) ==
            Wait::stopped) {
            throw Stopped{};
        }
    }
    const std::optional<ucred> peer = peerOf(fd.get());
    if (!peer || peer->uid != serverUid_) {
        return std::nullopt;
    }
    // A server that stops reading a request too long for it has still
    // answered it: its reply is read all the same.
    if (!sendAll(fd.get(), request, wake_.get(), std::nullopt) &&
        waitFor(wake_.get(), POLLIN, wake_.get(), Clock::now()) == Wait::stopped) {
        throw Stopped{};
    }
    ::shutdown(fd.get(), SHUT_WR);

    Bytes received;
    const Read read = receive(fd.get(), received, replyHeaderSize + replyCap_ + 1, wake_.get(), std::nullopt);
    if (read == Read::stopped) {
        throw Stopped{};
    }
    // A reset after a whole reply without data loses nothing; data, which
    // runs to the server's close, is whole only when the close was orderly.
    const bool wholeWithoutData = received.size() == replyHeaderSize && received[8] == 0;
    if ((read == Read::failed && !wholeWithoutData) || received.size() < replyHeaderSize || received[8] > 1 ||
        (received[8] == 0 && received.size() != replyHeaderSize)) {
        return std::nullopt;
    }
    std::uint64_t code = 0;
    for (std::size_t index = 0; index < 8; ++index) {
        code = (code << 8) | received[index];
    }
    ChannelReply reply{std::int64_t(code), std::nullopt};
    if (received[8] == 1) {
        reply.data = Bytes(received.begin() + replyHeaderSize, received.end());
    }
    return reply;
}

LocalChannelClient::LocalChannelClient(std::filesystem::path socket, uid_t serverUid)
    : socket_(std::move(socket)), serverUid_(serverUid) {}

std::shared_ptr<LocalChannelConnection> LocalChannelClient::connection(std::size_t replyCap) const {
    return std::make_shared<LocalChannelConnection>(socket_, serverUid_, replyCap);
}

LocalChannelListener::LocalChannelListener(std::filesystem::path socket, PeerCheck peerCheck, std::size_t readCap,
                                           uid_t directoryOwner, std::chrono::milliseconds readLimit,
                                           ConnectionShares shares, ThreadStarter startThread)
    : socket_(std::move(socket)),
      peerCheck_(std::move(peerCheck)),
      readCap_(readCap),
      directoryOwner_(directoryOwner),
      readLimit_(readLimit),
      favoured_(shares.favoured),
      startThread_(startThread ? std::move(startThread)
                               : ThreadStarter([](std::function<void()> body) { std::thread(std::move(body)).detach(); })),
      slots_(std::move(shares)) {}

LocalChannelListener::~LocalChannelListener() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return slots_.held() == 0; });
}

bool LocalChannelListener::takeSlot(uid_t uid) {
    std::unique_lock lock(mutex_);
    const ConnectionSlots::Offer offer = slots_.offer(uid);
    if (offer == ConnectionSlots::Offer::none) {
        return false;
    }
    bool favoured = false;
    if (offer == ConnectionSlots::Offer::ifFavoured && favoured_) {
        // Asked without the lock, so connections ending meanwhile free
        // their slots; what is offered is judged again after.
        lock.unlock();
        favoured = favoured_() == uid;
        lock.lock();
    }
    return slots_.take(uid, favoured);
}

void LocalChannelListener::releaseSlot(uid_t uid) {
    std::lock_guard lock(mutex_);
    slots_.release(uid);
    idle_.notify_all();
}

void LocalChannelListener::listen() {
    const std::filesystem::path directory = socket_.parent_path();
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0) {
        if (errno != ENOENT) {
            throw LocalChannelError("the channel's directory cannot be examined");
        }
        if (::mkdir(directory.c_str(), 0755) != 0 || ::chmod(directory.c_str(), 0755) != 0 ||
            ::lstat(directory.c_str(), &status) != 0) {
            throw LocalChannelError("the channel's directory cannot be made");
        }
    }
    if (!S_ISDIR(status.st_mode) || !ownedUnwritable(status, directoryOwner_)) {
        throw LocalChannelError("the channel's directory has another owner, is a link or is writable by others");
    }

    const sockaddr_un address = addressOf(socket_);
    UniqueFd fd = newSocket();
    auto bindSocket = [&] {
        return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    };
    if (!bindSocket()) {
        if (errno != EADDRINUSE) {
            throw LocalChannelError("the channel's socket cannot be bound");
        }
        // Something is at the path: a socket left by a server that ended is
        // removed; a live server, or anything but a socket, is left alone.
        if (::lstat(socket_.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
            throw LocalChannelError("the channel's path holds something other than a socket");
        }
        UniqueFd probe = newSocket();
        if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
            errno != ECONNREFUSED) {
            throw LocalChannelError("another server answers on the channel");
        }
        if (::unlink(socket_.c_str()) != 0 || !bindSocket()) {
            throw LocalChannelError("the channel's socket cannot be bound");
        }
    }
    if (::chmod(socket_.c_str(), 0666) != 0 || ::listen(fd.get(), backlog) != 0) {
        throw LocalChannelError("the channel's socket cannot be opened to its clients");
    }
    listening_ = std::move(fd);
}

void LocalChannelListener::serve(const AcceptRule& accept, std::stop_token stop) {
    if (!listening_) {
        throw LocalChannelError("the channel is not bound");
    }
    const UniqueFd stopped = newEventFd();
    const std::stop_callback onStop(stop, [fd = stopped.get()] { signal(fd); });
    for (;;) {
        const Wait wait = waitFor(listening_.get(), POLLIN, stopped.get(), std::nullopt);
        if (wait == Wait::stopped) {
            break;
        }
        UniqueFd connection(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection) {
            // Out of descriptors or memory: the waiting peers stay queued, and
            // the next try comes after a pause rather than at once.
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED &&
                waitFor(stopped.get(), POLLIN, stopped.get(), Clock::now() + std::chrono::milliseconds(100)) ==
                    Wait::stopped) {
                break;
            }
            continue;
        }
        const unsigned long long accepted = PeerProcess::ticksNow();
        // The user is the kernel's word, read before the connection takes
        // anything, so the slots are shared by who connects.
        const std::optional<ucred> peer = peerOf(connection.get());
        if (!peer || !takeSlot(peer->uid)) {
            continue;  // closed at once
        }
        auto held = std::make_shared<UniqueFd>(std::move(connection));
        try {
            startThread_([this, held, peer = *peer, accepted, &accept, fd = stopped.get()] {
                try {
                    serveConnection(std::move(*held), peer, accepted, accept, fd);
                } catch (const std::exception&) {
                    // The connection closes without a reply.
                }
                releaseSlot(peer.uid);
            });
        } catch (const std::exception&) {
            // This connection closes unserved; the next one may fare better.
            held->reset();
            releaseSlot(peer->uid);
        }
    }
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return slots_.held() == 0; });
}

void LocalChannelListener::serveConnection(UniqueFd connection, const ucred& peer, unsigned long long accepted,
                                           const AcceptRule& accept, int stop) {
    // The process is judged through its directory under /proc, which stays
    // the one process's. That directory is the peer's when the peer still
    // lives after it was opened (its descriptor says, where the kernel keeps
    // one), or else when the process there started before the connection
    // was accepted: a process that took the number of one that connected
    // and ended fails the test.
    UniqueFd pidFd;
    const PeerHandle handle = peerPidFd(connection.get(), pidFd);
    if (handle == PeerHandle::gone) {
        return;
    }
    const UniqueFd process = PeerProcess::open(peer.pid);
    if (!process) {
        return;
    }
    const std::optional<unsigned long long> started = PeerProcess::startTicksOf(process.get());
    if (!started || *started > accepted || (handle == PeerHandle::held && !alive(pidFd.get()))) {
        return;
    }
    const auto executable = executableOf(process.get());
    if (!executable) {
        return;
    }
    try {
        peerCheck_(LocalChannelPeerCode{peer.pid, process.get(), executable->first.get(), executable->second});
    } catch (...) {
        return;
    }
    // The check judged the file the process ran when it was opened; one that
    // has executed another program since, or ended, is not what was judged.
    if (PeerProcess::startTicksOf(process.get()) != started ||
        !PeerProcess::stillRuns(process.get(), executable->first.get())) {
        return;
    }
    const Exported exported = accept(LocalChannelPeer{peer.uid, peer.pid});
    if (!exported) {
        return;
    }

    Bytes request;
    const Read read = receive(connection.get(), request, readCap_, stop, Clock::now() + readLimit_);
    if (read != Read::done && read != Read::full) {
        return;
    }
    if (read == Read::full) {
        ::shutdown(connection.get(), SHUT_RD);
    }
    auto answer = std::make_shared<std::promise<ChannelReply>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::future<ChannelReply> reply = answer->get_future();
    exported(std::move(request), [answer, answered](ChannelReply value) {
        if (!answered->exchange(true)) {
            answer->set_value(std::move(value));
        }
    });
    const ChannelReply value = reply.get();

    Bytes frame(replyHeaderSize);
    const auto code = std::uint64_t(value.code);
    for (std::size_t index = 0; index < 8; ++index) {
        frame[index] = std::uint8_t(code >> (56 - 8 * index));
    }
    frame[8] = value.data ? 1 : 0;
    if (value.data) {
        frame.insert(frame.end(), value.data->begin(), value.data->end());
    }
    sendAll(connection.get(), frame, stop, Clock::now() + readLimit_);
    if (read == Read::full) {
        drain(connection.get(), stop, Clock::now() + readLimit_);
    }
}

}  // namespace talvo
