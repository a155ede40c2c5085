/*
 * Lets a second copy of the app ask the running copy to come to the front over a Unix socket in
 * the user's runtime directory. channelAddress checks that the directory is the user's own and
 * private, then builds the socket address. Listener::bind claims that name for the running copy
 * and takes over a socket left by a copy that ended. It records the socket's device and inode so
 * that only its own file is removed. activateOthers connects as the second copy, checks the peer's
 * credentials, and sends the request line.
 */
#include "platform/RunningApplications.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/SystemPaths.hpp"

namespace talvo {
namespace {

// The running copy answers at once or not at all; the second copy must not
// hang at start-up because of it.
constexpr int waitMilliseconds = 1000;

// Returns true only if a requested event is reported, so an error or hang-up alone gives false.
// After EINTR the wait starts again with a full second.
bool waitFor(int fd, short events) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, waitMilliseconds);
        if (ready > 0) {
            return (entry.revents & events) != 0;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Only a directory of the user that no one else may enter holds names that
// no one else could have made.
bool isPrivateDirectory(const std::filesystem::path& directory, uid_t uid) {
    // O_NOFOLLOW makes a symbolic link fail to open. fstat on the opened descriptor checks the
    // object actually opened. Mode 0700 passes; 0750 fails on the group bits.
    const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    return fd && ::fstat(fd.get(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == uid &&
           (status.st_mode & 077) == 0;
}

// Whether a copy answers on the channel now.
bool answers(const LocalRunningApplications::ChannelAddress& channel) {
    const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Connecting succeeds only while some process listens on the name. A socket file left by a
    // copy that ended refuses the connection.
    return probe && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&channel.address), channel.length) == 0;
}

}  // namespace

std::filesystem::path LocalRunningApplications::runtimeDirectory(uid_t uid) {
    // For uid 1000 this is the prefix followed by "1000".
    return std::string(paths::userRuntimeDirectoryPrefix) + std::to_string(uid);
}

std::optional<LocalRunningApplications::ChannelAddress> LocalRunningApplications::channelAddress(
    const std::filesystem::path& directory, std::string_view bundleIdentifier, uid_t uid) {
    if (!isPrivateDirectory(directory, uid)) {
        return std::nullopt;
    }
    const std::string path = (directory / (std::string(bundleIdentifier) + ".activate")).string();
    ChannelAddress channel{};
    channel.address.sun_family = AF_UNIX;
    // The extra byte is the terminating NUL, which must also fit in sun_path.
    if (path.size() + 1 > sizeof(channel.address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(channel.address.sun_path, path.c_str(), path.size() + 1);
    // The length covers the family field, the path and its NUL.
    channel.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return channel;
}

std::optional<LocalRunningApplications::Listener> LocalRunningApplications::Listener::bind(
    const std::filesystem::path& directory, std::string_view bundleIdentifier, uid_t uid) {
    const auto channel = channelAddress(directory, bundleIdentifier, uid);
    if (!channel) {
        return std::nullopt;
    }
    // The path is copied out for the lstat and unlink calls that follow.
    const std::string path = channel->address.sun_path;
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
        return std::nullopt;
    }
    const auto bindName = [&] {
        return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&channel->address), channel->length) == 0;
    };
    if (!bindName()) {
        // A copy that answers keeps the name; a socket nobody answers on was
        // left by a copy that ended.
        struct stat status {};
        // Only a name already in use is considered for takeover. A copy that still answers keeps
        // its name. The name is unlinked only if lstat, which does not follow links, shows a
        // socket, and then the bind is tried once more.
        if (errno != EADDRINUSE || answers(*channel) || ::lstat(path.c_str(), &status) != 0 ||
            !S_ISSOCK(status.st_mode) || ::unlink(path.c_str()) != 0 || !bindName()) {
            return std::nullopt;
        }
    }
    struct stat status {};
    // The lstat records the device and inode of the socket just made, so that release can tell it
    // from a later replacement.
    if (::listen(socket.get(), 4) != 0 || ::lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return Listener(std::move(socket), path, status.st_dev, status.st_ino);
}

LocalRunningApplications::Listener::Listener(UniqueFd socket, std::string path, dev_t device, ino_t inode)
    : socket_(std::move(socket)), path_(std::move(path)), device_(device), inode_(inode) {}

LocalRunningApplications::Listener::Listener(Listener&& other) noexcept
    : socket_(std::move(other.socket_)), path_(std::move(other.path_)), device_(other.device_), inode_(other.inode_) {
    // With the path cleared, the moved-from object's destructor unlinks nothing.
    other.path_.clear();
}

LocalRunningApplications::Listener& LocalRunningApplications::Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        // Gives up this object's own socket and name before taking the other's.
        release();
        socket_ = std::move(other.socket_);
        path_ = std::move(other.path_);
        device_ = other.device_;
        inode_ = other.inode_;
        other.path_.clear();
    }
    return *this;
}

LocalRunningApplications::Listener::~Listener() {
    release();
}

void LocalRunningApplications::Listener::release() noexcept {
    struct stat status {};
    // If another copy has since replaced the name with its own socket, the inode differs and that
    // socket is left in place.
    if (!path_.empty() && ::lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_) {
        ::unlink(path_.c_str());
    }
    path_.clear();
    socket_.reset();
}

LocalRunningApplications::LocalRunningApplications(uid_t uid, std::filesystem::path directory)
    : uid_(uid), directory_(std::move(directory)) {}

LocalRunningApplications::LocalRunningApplications()
    : LocalRunningApplications(::getuid(), runtimeDirectory(::getuid())) {}

void LocalRunningApplications::activateOthers(std::string_view bundleIdentifier) noexcept {
    const auto channel = channelAddress(directory_, bundleIdentifier, uid_);
    if (!channel) {
        return;
    }

    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        return;
    }
    // On Linux a full listen backlog can make a Unix socket connect fail with EAGAIN. That case,
    // like EINPROGRESS, waits up to a second and then reads the pending error through SO_ERROR.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&channel->address), channel->length) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) {
            return;
        }
        int error = 0;
        socklen_t size = sizeof(error);
        if (!waitFor(fd.get(), POLLOUT) || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
            error != 0) {
            return;
        }
    }
    ucred peer{};
    socklen_t peerLength = sizeof(peer);
    // The listener's credentials must belong to this user and not to this process. Otherwise a
    // copy that holds the name itself would send the request to itself.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || peer.uid != uid_ ||
        peer.pid == ::getpid()) {
        return;
    }
    std::string_view rest = activateRequest;
    // Partial sends advance through the line, and EINTR retries at once. EAGAIN waits up to a
    // second. Any other outcome, including a zero-byte send, ends silently.
    while (!rest.empty()) {
        const ssize_t sent = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            rest.remove_prefix(static_cast<std::size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && errno == EAGAIN && waitFor(fd.get(), POLLOUT)) {
            continue;
        } else {
            return;
        }
    }
}

}  // namespace talvo
