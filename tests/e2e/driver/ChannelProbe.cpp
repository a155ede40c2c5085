// Stands in for a program of the console user that is not the app, in the
// routing helper's tests; it is not signed. One command per run:
//
//   exchange [--unlink-self] [--after FILE]
//       unlinks its own executable when asked, waits until FILE exists when
//       asked, then sends one status request over the channel and prints
//       "reply N" (N bytes came back) or "closed" (none did)
//   hold N [--after FILE]
//       opens N connections and sends nothing; prints "closed N" once the
//       helper has closed all of them (or "open K" after 20 seconds), then
//       holds them until FILE exists
//
// Every wait ends after at most 30 seconds.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/UniqueFd.hpp"
#include "platform/SystemPaths.hpp"

namespace {

using talvo::UniqueFd;

talvo::UniqueFd connectToChannel() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, std::string(talvo::paths::routingChannelSocket).c_str());
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return UniqueFd();
    }
    return fd;
}

void waitFor(const std::string& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!file.empty() && !std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string exchange() {
    const UniqueFd fd = connectToChannel();
    if (!fd) {
        return "unreachable";
    }
    timeval limit{30, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = R"({"action":"status"})";
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd.get(), SHUT_WR);
    std::size_t received = 0;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0) {
        received += std::size_t(count);
    }
    return received == 0 ? "closed" : "reply " + std::to_string(received);
}

// Whether the helper has closed the connection: its end reads as ended or reset.
bool closedByPeer(int fd) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0) {
        return false;
    }
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string after;
    bool unlinkSelf = false;
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        if (arguments[index] == "--after" && index + 1 < arguments.size()) {
            after = arguments[++index];
        } else if (arguments[index] == "--unlink-self") {
            unlinkSelf = true;
        }
    }
    if (!arguments.empty() && arguments[0] == "exchange") {
        if (unlinkSelf) {
            ::unlink(std::filesystem::read_symlink("/proc/self/exe").c_str());
        }
        waitFor(after);
        std::cout << exchange() << std::endl;
        return 0;
    }
    if (arguments.size() >= 2 && arguments[0] == "hold") {
        std::vector<UniqueFd> held;
        for (int count = std::stoi(arguments[1]); count > 0; --count) {
            held.push_back(connectToChannel());
        }
        std::size_t closed = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            closed = 0;
            for (const UniqueFd& fd : held) {
                closed += (!fd || closedByPeer(fd.get())) ? 1 : 0;
            }
            if (closed == held.size()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::cout << (closed == held.size() ? "closed " : "open ") << (held.size() - (closed == held.size() ? 0 : closed))
                  << std::endl;
        waitFor(after);
        return 0;
    }
    std::cout << "usage" << std::endl;
    return 2;
}
