/*
 * Runs the mixed inbounds of a parsed configuration as plain TCP proxies. Each inbound gets a
 * listening socket and a detached accept thread; every accepted client gets its own detached
 * thread, which peeks at the first byte to choose between SOCKS5 and HTTP proxying. Both paths
 * parse the target host and port, pick an outbound with chooseOutbound, connect either directly or
 * through a SOCKS5 server, and then relay bytes both ways until both sides close or the link is
 * idle for 30 s. The threads share the atomic connection counter and a reference to the
 * configuration, which must outlive them.
 */
#include "standins/sing-box/ProxyServer.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/Text.hpp"
#include "core/UniqueFd.hpp"

namespace talvo::standin {

namespace {

// At most 256 clients are served at once; headers are capped at 64 KiB, idle sockets time out
// after 30 s and outbound connects after 10 s.
constexpr int maximumConnections = 256;
constexpr std::size_t maximumHeader = 65536;
constexpr int ioTimeoutSeconds = 30;
constexpr int connectTimeoutMilliseconds = 10000;

// Incremented by the accept threads before each client thread starts and decremented by
// serveClient when that thread finishes.
std::atomic<int> connections{0};

// Case-insensitive and matches only at a label boundary, with a leading dot in the suffix ignored:
// "api.example.com" matches ".example.com" and "example.com" matches it exactly, but
// "badexample.com" fails because the character before the suffix is not a dot.
bool suffixMatches(const std::string& host, const std::string& suffix) {
    std::string name = asciiLowercase(host);
    std::string wanted = asciiLowercase(suffix);
    if (!wanted.empty() && wanted.front() == '.')
        wanted.erase(0, 1);
    if (name == wanted)
        return true;
    return name.size() > wanted.size() && name.compare(name.size() - wanted.size(), wanted.size(), wanted) == 0 &&
           name[name.size() - wanted.size() - 1] == '.';
}

bool anySuffixMatches(const std::string& host, const std::vector<std::string>& suffixes) {
    return std::ranges::any_of(suffixes, [&](const std::string& suffix) { return suffixMatches(host, suffix); });
}

bool isPrivateAddress(const std::string& host) {
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        uint32_t a = ntohl(v4.s_addr);
        return (a >> 24) == 10 || (a >> 24) == 127 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168) ||
               (a >> 16) == (169u << 8 | 254) || (a >> 22) == (100u << 2 | 1) || a == 0;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) || (v6.s6_addr[0] & 0xfe) == 0xfc;
    return false;
}

// Loops until everything is written, retrying after signals; MSG_NOSIGNAL turns a closed peer into
// a failed send instead of a SIGPIPE, and a zero-byte send counts as failure.
bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool sendAll(int fd, const std::string& text) {
    return sendAll(fd, text.data(), text.size());
}

// Returns false on end of stream, on error, or when the 30 s receive timeout set by setTimeouts
// expires.
bool receiveExactly(int fd, unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void setTimeouts(int fd) {
    timeval limit{ioTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

// The send timeout is set to 10 s because it also bounds a blocking connect; setTimeouts raises it
// back to 30 s once connected.
bool connectWithin(int fd, const sockaddr* address, socklen_t length) {
    timeval limit{connectTimeoutMilliseconds / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    return ::connect(fd, address, length) == 0;
}

// A TCP connection to host:port, optionally from `source`.
UniqueFd connectDirect(const std::string& host, int port, const std::string& source) {
    // Tries every resolved address in order and keeps the first that connects; with a source
    // address the lookup is limited to IPv4, because the bind uses an IPv4 socket address.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = source.empty() ? AF_UNSPEC : AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return UniqueFd();
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        UniqueFd fd(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol));
        if (!fd)
            continue;
        // A failed bind skips this entry and moves on to the next resolved address rather than
        // failing the whole connection.
        if (!source.empty()) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
            if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
                continue;
        }
        if (connectWithin(fd.get(), entry->ai_addr, entry->ai_addrlen)) {
            setTimeouts(fd.get());
            return fd;
        }
    }
    return UniqueFd();
}

// Through a SOCKS5 server, as the routing core's outbound to the existing
// connection does.
UniqueFd connectThroughSocks(const Outbound& outbound, const std::string& host, int port) {
    // Uses the no-authentication method only and sends the target as a domain name, whose one-byte
    // length field is why hosts longer than 255 bytes are refused.
    UniqueFd fd = connectDirect(outbound.server, outbound.serverPort, {});
    if (!fd || host.size() > 255)
        return UniqueFd();
    const unsigned char greeting[] = {5, 1, 0};
    unsigned char answer[2];
    if (!sendAll(fd.get(), reinterpret_cast<const char*>(greeting), sizeof(greeting)) ||
        !receiveExactly(fd.get(), answer, 2) || answer[0] != 5 || answer[1] != 0)
        return UniqueFd();
    std::string request = {5, 1, 0, 3, static_cast<char>(host.size())};
    request += host;
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    unsigned char reply[4];
    if (!sendAll(fd.get(), request) || !receiveExactly(fd.get(), reply, 4) || reply[1] != 0)
        return UniqueFd();
    // After the four-byte reply head comes the bound address and port: 4+2 bytes for IPv4, 16+2
    // for IPv6, or a length byte plus that many bytes plus 2 for a name, at most 257, which fits
    // the 260-byte buffer. Any other address type leaves 0 and fails.
    std::size_t rest = reply[3] == 1 ? 6 : reply[3] == 4 ? 18 : 0;
    if (reply[3] == 3) {
        unsigned char length = 0;
        if (!receiveExactly(fd.get(), &length, 1))
            return UniqueFd();
        rest = length + 2u;
    }
    unsigned char skip[260];
    if (rest == 0 || !receiveExactly(fd.get(), skip, rest))
        return UniqueFd();
    return fd;
}

// An empty tag means a rejecting rule matched; that, or a tag with no outbound, gives an invalid
// descriptor, which the callers answer with 502 or SOCKS code 5.
UniqueFd connectOut(const CoreConfiguration& configuration, const std::string& inbound, const std::string& host,
                    int port) {
    std::string tag = chooseOutbound(configuration, inbound, host);
    const Outbound* outbound = tag.empty() ? nullptr : configuration.outbound(tag);
    if (!outbound)
        return UniqueFd();
    if (outbound->type == "socks")
        return connectThroughSocks(*outbound, host, port);
    return connectDirect(host, port, sourceAddressFor(*outbound));
}

// Copies in both directions until both sides have closed. When one side reaches end of stream, its
// peer gets a write shutdown, so it sees the end while its own replies keep flowing back; an error
// on either side, or 30 s without data, ends the relay at once.
void relay(int client, int server) {
    bool clientOpen = true, serverOpen = true;
    char buffer[16384];
    while (clientOpen || serverOpen) {
        pollfd entries[2] = {{client, static_cast<short>(clientOpen ? POLLIN : 0), 0},
                             {server, static_cast<short>(serverOpen ? POLLIN : 0), 0}};
        int ready = ::poll(entries, 2, ioTimeoutSeconds * 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return;
        for (int side = 0; side < 2; ++side) {
            // Hang-up and error are read too, so recv reports the close or the error and the side
            // is marked closed instead of being polled forever.
            if (!(entries[side].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            int from = side == 0 ? client : server;
            int to = side == 0 ? server : client;
            ssize_t n = ::recv(from, buffer, sizeof(buffer), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                (side == 0 ? clientOpen : serverOpen) = false;
                ::shutdown(to, SHUT_WR);
                if (n < 0)
                    return;
                continue;
            }
            if (!sendAll(to, buffer, static_cast<std::size_t>(n)))
                return;
        }
    }
}

void serveSocks(int client, const CoreConfiguration& configuration, const std::string& inbound) {
    unsigned char head[2];
    // A zero method count is refused; since the count is one byte, up to 255 methods fit the
    // buffer.
    if (!receiveExactly(client, head, 2) || head[0] != 5 || head[1] == 0)
        return;
    unsigned char methods[255];
    if (!receiveExactly(client, methods, head[1]))
        return;
    bool noAuthentication = false;
    for (int i = 0; i < head[1]; ++i)
        noAuthentication |= methods[i] == 0;
    // Answers 0 when the client offers no-authentication and 0xff otherwise, and stops after
    // sending the refusal.
    const unsigned char choice[2] = {5, static_cast<unsigned char>(noAuthentication ? 0 : 0xff)};
    if (!sendAll(client, reinterpret_cast<const char*>(choice), 2) || !noAuthentication)
        return;

    unsigned char request[4];
    if (!receiveExactly(client, request, 4) || request[0] != 5)
        return;
    std::string host;
    if (request[3] == 1) {
        unsigned char address[4];
        if (!receiveExactly(client, address, 4))
            return;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, address, text, sizeof(text));
        host = text;
    } else if (request[3] == 4) {
        unsigned char address[16];
        if (!receiveExactly(client, address, 16))
            return;
        char text[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, address, text, sizeof(text));
        host = text;
    } else if (request[3] == 3) {
        unsigned char length = 0;
        if (!receiveExactly(client, &length, 1))
            return;
        host.resize(length);
        if (!receiveExactly(client, reinterpret_cast<unsigned char*>(host.data()), length))
            return;
    } else {
        return;
    }
    unsigned char portBytes[2];
    if (!receiveExactly(client, portBytes, 2))
        return;
    // The port is big-endian: bytes 0x01 0xBB give 443.
    int port = portBytes[0] << 8 | portBytes[1];
    auto answer = [&](unsigned char code) {
        const unsigned char reply[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
        return sendAll(client, reinterpret_cast<const char*>(reply), sizeof(reply));
    };
    // The whole request, address included, is read before the command is checked, so the code-7
    // reply follows a fully consumed request; only CONNECT is served.
    if (request[1] != 1) {
        answer(7);  // command not supported
        return;
    }
    UniqueFd server = connectOut(configuration, inbound, host, port);
    if (!server) {
        answer(5);
        return;
    }
    if (!answer(0))
        return;
    relay(client, server.get());
}

// host and port of "host:port", "[v6]:port" or a URL authority.
bool splitAuthority(const std::string& authority, int defaultPort, std::string& host, int& port) {
    std::string rest = authority;
    port = defaultPort;
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos)
            return false;
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
    } else {
        auto colon = rest.rfind(':');
        host = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':' || rest.size() == 1 || rest.size() > 6 ||
            rest.find_first_not_of("0123456789", 1) != std::string::npos)
            return false;
        port = std::stoi(rest.substr(1));
    }
    return !host.empty() && port > 0 && port < 65536;
}

void serveHttp(int client, const CoreConfiguration& configuration, const std::string& inbound) {
    std::string header;
    char buffer[4096];
    std::size_t end = std::string::npos;
    // The size limit is checked before each read, so the buffer can exceed 64 KiB by less than one
    // 4096-byte chunk before the client is dropped.
    while ((end = header.find("\r\n\r\n")) == std::string::npos) {
        if (header.size() > maximumHeader)
            return;
        ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        header.append(buffer, static_cast<std::size_t>(n));
    }
    // Bytes that arrived after the blank line are kept: a request body, or tunnel data the client
    // sent before it saw the 200.
    std::string rest = header.substr(end + 4);
    // Keeping the CRLF of the last field means every field line ends in CRLF, which the forwarding
    // loop below relies on to find each line's end.
    header.resize(end + 2);
    auto lineEnd = header.find("\r\n");
    std::string requestLine = header.substr(0, lineEnd);
    std::string fields = header.substr(lineEnd + 2);
    auto firstSpace = requestLine.find(' ');
    // The first and last spaces split method, target and version; a line with only one space has
    // no version and gets 400.
    auto secondSpace = requestLine.rfind(' ');
    if (firstSpace == std::string::npos || secondSpace == firstSpace) {
        sendAll(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
        return;
    }
    std::string method = requestLine.substr(0, firstSpace);
    std::string target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    std::string version = requestLine.substr(secondSpace + 1);
    std::string host;
    int port = 0;

    // CONNECT targets are an authority with 443 as the default port; the tunnel is relayed raw
    // after the 200 reply.
    if (method == "CONNECT") {
        if (!splitAuthority(target, 443, host, port)) {
            sendAll(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
            return;
        }
        UniqueFd server = connectOut(configuration, inbound, host, port);
        if (!server) {
            sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
            return;
        }
        if (!sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n"))
            return;
        if (!rest.empty() && !sendAll(server.get(), rest))
            return;
        relay(client, server.get());
        return;
    }

    const std::string scheme = "http://";
    if (asciiLowercase(target.substr(0, scheme.size())) != scheme) {
        sendAll(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
        return;
    }
    std::string remainder = target.substr(scheme.size());
    auto pathStart = remainder.find('/');
    std::string authority = remainder.substr(0, pathStart);
    std::string path = pathStart == std::string::npos ? "/" : remainder.substr(pathStart);
    if (!splitAuthority(authority, 80, host, port)) {
        sendAll(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
        return;
    }
    // Forward the request in origin form; one request per connection, so
    // the connection header is replaced by "close".
    std::string forwarded = method + " " + path + " " + version + "\r\n";
    std::size_t position = 0;
    while (position < fields.size()) {
        auto next = fields.find("\r\n", position);
        std::string line = fields.substr(position, next - position);
        position = next + 2;
        // The field name is the text before the first colon, lowercased; proxy-only and hop-by-hop
        // fields are dropped and the rest are forwarded unchanged.
        std::string name = asciiLowercase(line.substr(0, line.find(':')));
        if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" || name == "keep-alive")
            continue;
        forwarded += line + "\r\n";
    }
    forwarded += "Connection: close\r\n\r\n";
    UniqueFd server = connectOut(configuration, inbound, host, port);
    if (!server) {
        sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
        return;
    }
    if (!sendAll(server.get(), forwarded) || (!rest.empty() && !sendAll(server.get(), rest)))
        return;
    relay(client, server.get());
}

// The peeked byte is not consumed, so the chosen handler reads it again as part of its own
// protocol: 5 is the SOCKS5 version, anything else is taken as HTTP. A timeout or close before any
// byte ends the client. The descriptor closes when `client` goes out of scope.
void serveClient(UniqueFd client, const CoreConfiguration& configuration, std::string inbound) {
    setTimeouts(client.get());
    unsigned char first = 0;
    ssize_t n = ::recv(client.get(), &first, 1, MSG_PEEK);
    if (n == 1) {
        if (first == 5)
            serveSocks(client.get(), configuration, inbound);
        else
            serveHttp(client.get(), configuration, inbound);
    }
    // Balances the increment made by the accept thread, however the handler returned.
    connections -= 1;
}

}  // namespace

// Rules are tried in order and the first match wins; a rejecting rule gives an empty tag, and with
// no match the final outbound is used. Rules on process or user are skipped because the connecting
// process is not known here, and rules limited to udp are skipped because only TCP is relayed.
std::string chooseOutbound(const CoreConfiguration& configuration, const std::string& inbound,
                           const std::string& host) {
    for (const auto& rule : configuration.rules) {
        if (rule.matchesProcessOrUser)
            continue;
        if (!rule.network.empty() && rule.network != "tcp")
            continue;
        if (!rule.inbounds.empty() && std::ranges::find(rule.inbounds, inbound) == rule.inbounds.end())
            continue;
        if (!rule.domainSuffixes.empty() && !anySuffixMatches(host, rule.domainSuffixes))
            continue;
        // A rule-set condition holds when any of the rule's named sets has a domain suffix
        // matching the host.
        if (!rule.ruleSets.empty() && std::ranges::none_of(configuration.ruleSets, [&](const RuleSet& set) {
                return std::ranges::find(rule.ruleSets, set.tag) != rule.ruleSets.end() &&
                       anySuffixMatches(host, set.domainSuffixes);
            }))
            continue;
        if (rule.ipIsPrivate && !isPrivateAddress(host))
            continue;
        return rule.action == "reject" ? std::string() : rule.outbound;
    }
    return configuration.finalOutbound;
}

std::string sourceAddressFor(const Outbound& outbound) {
    if (outbound.type != "hysteria2")
        return {};
    in_addr address{};
    if (::inet_pton(AF_INET, outbound.server.c_str(), &address) != 1)
        return {};
    if ((ntohl(address.s_addr) >> 24) != 127)
        return {};
    return outbound.server;
}

void startMixedInbounds(const CoreConfiguration& configuration) {
    for (const auto& inbound : configuration.mixed) {
        sockaddr_storage storage{};
        socklen_t length = 0;
        int family = AF_INET;
        // If the listen text is not IPv4 it is parsed as IPv6, relying on parse having accepted
        // only literal addresses.
        if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            ::inet_pton(AF_INET, inbound.listen.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<uint16_t>(inbound.port));
            length = sizeof(sockaddr_in);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            ::inet_pton(AF_INET6, inbound.listen.c_str(), &v6->sin6_addr);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<uint16_t>(inbound.port));
            length = sizeof(sockaddr_in6);
            family = AF_INET6;
        }
        UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int yes = 1;
        ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        // A failure throws, naming the inbound and the errno text; inbounds started before it keep
        // running.
        if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
            ::listen(listener.get(), 128) != 0)
            throw std::runtime_error("inbound " + inbound.tag + ": cannot listen: " + std::strerror(errno));
        // The accept thread takes ownership of the descriptor, which is released from its UniqueFd
        // so it stays open; the configuration is captured by reference and must outlive the
        // thread.
        std::thread([fd = listener.release(), &configuration, tag = inbound.tag] {
            for (;;) {
                int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) {
                    // Interrupted and aborted accepts are retried; when descriptors run out, it
                    // waits 100 ms before retrying instead of spinning, and any other error ends
                    // this inbound's accept loop.
                    if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                        if (errno == EMFILE || errno == ENFILE)
                            std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        continue;
                    }
                    return;
                }
                // Over the limit, the client is closed at once without any reply.
                if (connections.load() >= maximumConnections) {
                    ::close(client);
                    continue;
                }
                connections += 1;
                // The client descriptor is moved into its thread, the configuration is passed by
                // reference and the tag is copied.
                std::thread(serveClient, UniqueFd(client), std::cref(configuration), tag).detach();
            }
        }).detach();
    }
}

}  // namespace talvo::standin
