/*
 * Talks to a local service manager over a Unix socket, one JSON request line out and one JSON
 * reply back. ServiceManagerChannel::request connects, requires the server to run as the expected
 * user, sends, half-closes, reads until the server closes, and checks the reply. All waits in one
 * request share a single deadline. Transport and format failures become serviceUnavailable errors,
 * and refusals carry the reply's own error code. LaunchdServiceManager builds the request for each
 * operation and turns status replies into ServiceStatus.
 */
#include "platform/ServiceManager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/UniqueFd.hpp"

namespace talvo {

namespace {

[[noreturn]] void unavailable(const std::string& why) {
    throw ServiceManagementError(ServiceManagementError::serviceUnavailable,
                                 "The service manager cannot be reached: " + why);
}

// The value is clamped at zero. Once the deadline has passed, poll returns at once and the wait
// reports no answer in time.
int remainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until the descriptor is ready for `events` or the deadline passes.
void waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    // The remaining time is recomputed on each pass, so EINTR retries never stretch the deadline.
    for (;;) {
        pollfd entry{fd, events, 0};
        int timeout = remainingMilliseconds(deadline);
        int ready = ::poll(&entry, 1, timeout);
        // Any reported event ends the wait, errors included; the following call then reports the
        // actual failure.
        if (ready > 0)
            return;
        if (ready == 0)
            unavailable("no answer in time");
        if (errno != EINTR)
            unavailable(std::strerror(errno));
    }
}

ServiceStatus statusFromReply(const nlohmann::json& reply) {
    auto value = reply.find("status");
    if (value == reply.end() || !value->is_number_integer())
        unavailable("a reply without a status");
    // Only the integers 0 through 3 are accepted, and they are cast directly to ServiceStatus.
    int status = value->get<int>();
    if (status < 0 || status > 3)
        unavailable("a reply with an unknown status");
    return static_cast<ServiceStatus>(status);
}

}  // namespace

std::string_view serviceKindName(ServiceKind kind) noexcept {
    switch (kind) {
        case ServiceKind::daemon:
            return "daemon";
        case ServiceKind::agent:
            return "agent";
        case ServiceKind::mainApp:
            return "mainApp";
    }
    // Reached only for a value outside the enumerators.
    return "daemon";
}

ServiceManagementError::ServiceManagementError(int code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

ServiceManagerChannel::ServiceManagerChannel(std::filesystem::path socket, uid_t serverUid)
    : socket_(std::move(socket)), serverUid_(serverUid) {}

nlohmann::json ServiceManagerChannel::request(const nlohmann::json& request, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_.string();
    // On Linux sun_path holds 108 bytes, so a 107-character path fits with its NUL and a
    // 108-character one is refused.
    if (path.size() >= sizeof(address.sun_path))
        unavailable("the socket path is too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0)
        unavailable(std::strerror(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN)
            unavailable(std::strerror(errno));
        waitFor(fd.get(), POLLOUT, deadline);
        int error = 0;
        socklen_t length = sizeof(error);
        // After a non-blocking connect, SO_ERROR gives its outcome. If getsockopt itself fails,
        // errno is reported instead.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            unavailable(std::strerror(error ? error : errno));
    }

    ucred peer{};
    socklen_t peerLength = sizeof(peer);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0)
        unavailable(std::strerror(errno));
    // The peer credentials are those of the process that is listening, so a socket served by any
    // other user is refused before the request is sent.
    if (peer.uid != serverUid_)
        unavailable("the socket is served by another user");

    std::string out = request.dump() + "\n";
    std::size_t sent = 0;
    while (sent < out.size()) {
        ssize_t n = ::send(fd.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            waitFor(fd.get(), POLLOUT, deadline);
        } else {
            unavailable(std::strerror(errno));
        }
    }
    ::shutdown(fd.get(), SHUT_WR);

    std::string in;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
        if (n > 0) {
            in.append(buffer, static_cast<std::size_t>(n));
            // The size is checked after each append, so a reply is refused as soon as it exceeds
            // maximumMessage.
            if (in.size() > maximumMessage)
                unavailable("an oversized reply");
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN || errno == EINTR) {
            waitFor(fd.get(), POLLIN, deadline);
        } else {
            unavailable(std::strerror(errno));
        }
    }

    // Parsing without exceptions yields a discarded value for invalid JSON, which fails the object
    // check.
    nlohmann::json reply = nlohmann::json::parse(in, nullptr, false);
    if (!reply.is_object())
        unavailable("a malformed reply");
    auto ok = reply.find("ok");
    if (ok == reply.end() || !ok->is_boolean())
        unavailable("a malformed reply");
    // A refusal without an integer "error" uses internalFailure. One without a string "message"
    // uses the generic text.
    if (!ok->get<bool>()) {
        int code = ServiceManagementError::internalFailure;
        if (auto error = reply.find("error"); error != reply.end() && error->is_number_integer())
            code = error->get<int>();
        std::string message = "The service manager refused the request.";
        if (auto text = reply.find("message"); text != reply.end() && text->is_string())
            message = text->get<std::string>();
        throw ServiceManagementError(code, message);
    }
    return reply;
}

LaunchdServiceManager::LaunchdServiceManager(ServiceManagerChannel channel) : channel_(std::move(channel)) {}

nlohmann::json LaunchdServiceManager::service(std::string_view action, ServiceKind kind, std::string_view plistName) {
    nlohmann::json request = {
        {"op", "service"}, {"action", std::string(action)}, {"kind", std::string(serviceKindName(kind))}};
    // Main-app requests carry no name. For example, status(agent, "x.plist") sends op "service",
    // action "status", kind "agent" and name "x.plist".
    if (kind != ServiceKind::mainApp)
        request["name"] = std::string(plistName);
    return channel_.request(request);
}

ServiceStatus LaunchdServiceManager::status(ServiceKind kind, std::string_view plistName) {
    return statusFromReply(service("status", kind, plistName));
}

void LaunchdServiceManager::registerService(ServiceKind kind, std::string_view plistName) {
    service("register", kind, plistName);
}

void LaunchdServiceManager::unregisterService(ServiceKind kind, std::string_view plistName) {
    service("unregister", kind, plistName);
}

ServiceStatus LaunchdServiceManager::legacyStatus(const std::filesystem::path& plist) {
    // Sends the plist path as a string, and the reply is checked like a service status.
    return statusFromReply(channel_.request({{"op", "legacyStatus"}, {"path", plist.string()}}));
}

void LaunchdServiceManager::openSystemSettingsLoginItems() {
    channel_.request({{"op", "openLoginItems"}});
}

}  // namespace talvo
