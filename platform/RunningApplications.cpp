#include "platform/RunningApplications.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/UniqueFd.hpp"

namespace talvo {
namespace {

// The running copy answers at once or not at all; the second copy must not
// hang at start-up because of it.
constexpr int waitMilliseconds = 1000;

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

}  // namespace

std::optional<LocalRunningApplications::ChannelAddress> LocalRunningApplications::channelAddress(
    std::string_view bundleIdentifier, uid_t uid) {
    const std::string name = std::string(bundleIdentifier) + ".activate." + std::to_string(uid);
    ChannelAddress channel{};
    channel.address.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof(channel.address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(channel.address.sun_path + 1, name.data(), name.size());
    channel.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return channel;
}

LocalRunningApplications::LocalRunningApplications(uid_t uid) : uid_(uid) {}

LocalRunningApplications::LocalRunningApplications() : LocalRunningApplications(::getuid()) {}

void LocalRunningApplications::activateOthers(std::string_view bundleIdentifier) noexcept {
    const auto channel = channelAddress(bundleIdentifier, uid_);
    if (!channel) {
        return;
    }

    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        return;
    }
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
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || peer.uid != uid_ ||
        peer.pid == ::getpid()) {
        return;
    }
    std::string_view rest = activateRequest;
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
