#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "core/UniqueFd.hpp"

namespace talvo::test {

// A TCP socket bound to 127.0.0.1 at a port of the system's choice. While
// the socket is open nobody else can take the port, and while it does not
// listen the kernel refuses every connection to it.
struct LoopbackPort {
    UniqueFd socket;
    std::uint16_t number = 0;
};

inline LoopbackPort bindLoopbackPort() {
    LoopbackPort bound{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!bound.socket || ::bind(bound.socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(bound.socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::system_error(errno, std::generic_category(), "loopback port");
    }
    bound.number = ntohs(address.sin_port);
    return bound;
}

}  // namespace talvo::test
