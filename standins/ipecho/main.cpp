// talvo-ipecho: the IP-echo service of the sandbox. Over HTTP and HTTPS on
// loopback it answers every GET with the caller's IPv4 address as the whole
// body, so a probe through the proxy core sees the address the core
// connected from. Its certificate comes from the sandbox's own test
// authority.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr std::size_t maximumRequest = 16384;
std::atomic<int> connections{0};

std::string peerAddress(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr, text, sizeof(text));
        return text;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (storage.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
        ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof(text));
        return text;
    }
    return {};
}

std::string answerFor(const std::string& request, const std::string& address) {
    bool get = request.rfind("GET ", 0) == 0 || request.rfind("HEAD ", 0) == 0;
    if (!get || address.empty())
        return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    std::string body = request.rfind("HEAD ", 0) == 0 ? "" : address;
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(address.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

template <typename Read, typename Write>
void serve(int fd, Read read, Write write) {
    std::string request;
    char buffer[2048];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < maximumRequest) {
        int n = read(buffer, static_cast<int>(sizeof(buffer)));
        if (n <= 0)
            return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    std::string answer = answerFor(request, peerAddress(fd));
    write(answer.data(), static_cast<int>(answer.size()));
}

void serveConnection(int fd, SSL_CTX* context) {
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (context) {
        SSL* ssl = SSL_new(context);
        if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
            serve(
                fd, [&](char* data, int size) { return SSL_read(ssl, data, size); },
                [&](const char* data, int size) { SSL_write(ssl, data, size); });
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    } else {
        serve(
            fd,
            [&](char* data, int size) { return static_cast<int>(::recv(fd, data, static_cast<std::size_t>(size), 0)); },
            [&](const char* data, int size) { ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL); });
    }
    ::close(fd);
    connections -= 1;
}

int listenOn(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 64) != 0) {
        std::fprintf(stderr, "talvo-ipecho: cannot listen on port %d: %s\n", port, std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

void acceptLoop(int listener, SSL_CTX* context) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        if (connections.load() >= 64) {
            ::close(fd);
            continue;
        }
        connections += 1;
        std::thread(serveConnection, fd, context).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: talvo-ipecho <certificate> <key> [<http port> <https port>]\n");
        return 2;
    }
    int httpPort = argc == 5 ? std::atoi(argv[3]) : 80;
    int httpsPort = argc == 5 ? std::atoi(argv[4]) : 443;
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, argv[1]) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, argv[2], SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "talvo-ipecho: cannot load the certificate and key\n");
        return 1;
    }
    int http = listenOn(httpPort);
    int https = listenOn(httpsPort);
    std::thread(acceptLoop, http, nullptr).detach();
    acceptLoop(https, context);
}
