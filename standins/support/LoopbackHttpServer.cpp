/*
 * A small HTTP/1.x server that listens only on IPv4 loopback, over plain TCP or TLS. listenOn and
 * serverContext set up the socket and certificate and end the process on failure. serveForever
 * accepts connections and gives each a detached thread, capped at 64 at once by a shared counter.
 * Each thread reads one request head, calls the handler, writes one response marked Connection:
 * close and closes the socket; request bodies are never read.
 */
#include "standins/support/LoopbackHttpServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "core/Text.hpp"

namespace talvo::standin {
namespace {

// Checked before each read, and a read appends up to 2048 bytes, so a head can grow to a little
// over 16384 bytes before the connection is dropped.
constexpr std::size_t maximumRequest = 16384;
constexpr int maximumConnections = 64;
// Raised in serveForever before a thread starts and lowered by that thread at its end, so it
// counts live connection threads.
std::atomic<int> connections{0};

// Dotted IPv4 text of the peer, also for an IPv4-mapped IPv6 peer (its last four bytes); any other
// family or a failing getpeername gives an empty string.
std::string peerAddressOf(int fd) {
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

// Also strips a trailing carriage return, which getline leaves on CRLF lines.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The request line and headers, or nothing when they do not read as HTTP.
std::optional<HttpRequest> parse(const std::string& head) {
    std::istringstream lines(head);
    std::string line;
    if (!std::getline(lines, line))
        return std::nullopt;
    std::istringstream requestLine(std::string(trimmed(line)));
    HttpRequest request;
    std::string version;
    // Needs three words with a version starting "HTTP/1.", so "GET / HTTP/2" is refused; words
    // after the third are ignored.
    if (!(requestLine >> request.method >> request.target >> version) || !version.starts_with("HTTP/1."))
        return std::nullopt;
    while (std::getline(lines, line) && !trimmed(line).empty()) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            return std::nullopt;
        // Names are stored lowercased, so HttpRequest::header finds a header only when given a
        // lowercase name; a repeated header keeps its last value.
        request.headers[asciiLowercase(line.substr(0, colon))] = std::string(trimmed(line.substr(colon + 1)));
    }
    return request;
}

// Unlisted codes get the generic phrase: 500 gives "HTTP/1.1 500 Status".
const char* reasonOf(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Status";
    }
}

template <typename Read, typename Write>
void serve(const std::string& peer, const HttpHandler& handler, Read read, Write write) {
    std::string head;
    char buffer[2048];
    // Reads until the blank line ending the head; any bytes after it are discarded.
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() >= maximumRequest)
            return;
        // A zero or negative result (end of stream, error or the five-second timeout) drops the
        // connection without an answer.
        const int n = read(buffer, static_cast<int>(sizeof(buffer)));
        if (n <= 0)
            return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    // Keeps everything up to the last header's CRLF and cuts the blank line, so parse sees only
    // request and header lines.
    std::optional<HttpRequest> request = parse(head.substr(0, head.find("\r\n\r\n") + 2));
    HttpResponse response;
    if (request) {
        request->peerAddress = peer;
        response = handler(*request);
    } else {
        // A head that does not parse gets 400 with an empty body, and the handler is not called.
        response = {400, "text/plain; charset=utf-8", ""};
    }
    // A HEAD request gets the headers alone, with Content-Length still stating the body's size.
    const std::string answer = response.wire(!request || request->method != "HEAD");
    std::size_t sent = 0;
    while (sent < answer.size()) {
        // Pieces of at most 64 KiB, because the read and write callbacks take an int size.
        const int chunk = static_cast<int>(std::min<std::size_t>(answer.size() - sent, 65536));
        const int n = write(answer.data() + sent, chunk);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

void serveConnection(int fd, SSL_CTX* context, const HttpHandler& handler) {
    // Timeouts in both directions bound how long a silent or stalled peer can hold one of the 64
    // slots.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    const std::string peer = peerAddressOf(fd);
    // With a context the TLS handshake runs first; if it fails nothing is served, but the SSL
    // object, the socket and the slot are still released.
    if (context) {
        SSL* ssl = SSL_new(context);
        if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
            serve(
                peer, handler, [&](char* data, int size) { return SSL_read(ssl, data, size); },
                [&](const char* data, int size) { return SSL_write(ssl, data, size); });
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    } else {
        serve(
            peer, handler,
            [&](char* data, int size) { return static_cast<int>(::recv(fd, data, static_cast<std::size_t>(size), 0)); },
            [&](const char* data, int size) {
                // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising
                // SIGPIPE.
                return static_cast<int>(::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL));
            });
    }
    ::close(fd);
    // Runs on every path through this function; skipping it would leak a slot until serveForever
    // refuses every connection.
    connections -= 1;
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
    const auto found = headers.find(std::string(name));
    return found == headers.end() ? std::string() : found->second;
}

std::string HttpResponse::wire(bool withBody) const {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
    // A 204 response carries no Content-Type, Content-Length or body.
    if (status != 204) {
        text += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (withBody && status != 204)
        text += body;
    return text;
}

int listenOn(const std::string& address, int port) {
    // errno is cleared first so that a failure which sets no errno, such as an unparsable or
    // non-loopback address, reports the loopback message rather than a stale error.
    errno = 0;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // The address must be a dotted IPv4 literal whose first octet is 127; any failure prints a
    // reason and exits the process.
    if (fd < 0 || ::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
        (ntohl(where.sin_addr.s_addr) >> 24) != 127 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 || ::listen(fd, 64) != 0) {
        std::fprintf(stderr, "cannot listen on %s:%d: %s\n", address.c_str(), port,
                     errno ? std::strerror(errno) : "not a loopback address");
        std::exit(1);
    }
    return fd;
}

SSL_CTX* serverContext(const std::string& certificate, const std::string& key) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "cannot load the certificate %s and its key\n", certificate.c_str());
        std::exit(1);
    }
    return context;
}

void serveForever(int listener, SSL_CTX* context, HttpHandler handler) {
    // The handler is moved into one shared, read-only object; each connection thread holds a copy
    // of the pointer, which keeps it alive while the thread runs.
    const auto shared = std::make_shared<const HttpHandler>(std::move(handler));
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // Any failed accept is skipped and accept is called again.
        if (fd < 0)
            continue;
        // Over the cap the connection is closed unanswered rather than queued.
        if (connections.load() >= maximumConnections) {
            ::close(fd);
            continue;
        }
        connections += 1;
        std::thread([fd, context, shared] { serveConnection(fd, context, *shared); }).detach();
    }
}

}  // namespace talvo::standin
