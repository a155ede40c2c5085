/*
 * Runs a loopback HTTPS server on its own thread so tests can drive a real TLS client against
 * canned replies. The constructor generates two P-256 keys, issues a self-signed authority and a
 * server certificate signed by it, loads them into a TLS context, starts listening and only then
 * starts the thread running serve(). serve() polls the listener, accepts one connection at a time
 * and hands it to answer(), which does the handshake, reads and parses the request head, records
 * it under the mutex, asks the handler for a reply and writes it. The destructor sets stopping_
 * before joining, and both loops re-check that flag after each poll of at most pollInterval.
 */
#include "tests/support/TestHttpsServer.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <system_error>

#include "core/Text.hpp"
#include "tests/support/LoopbackPort.hpp"

namespace talvo::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Checked before each read rather than after it, so a head can grow by up to one 4096-byte read
// past this limit before the connection is dropped.
constexpr std::size_t largestRequestHead = 16 * 1024;
// Only accepted connections count; once this many have been answered serve() returns and nothing
// accepts any more.
constexpr int mostConnections = 256;
// Used both as the socket receive and send timeout and as readHead's overall deadline.
constexpr auto ioTimeout = 5s;
// Upper bound on how long a stallAfterBody reply keeps its connection open.
constexpr auto longestStall = 30s;
// A shorter poll makes the destructor's join return sooner after stopping_ is set, at the cost of
// more wakeups.
constexpr int pollInterval = 50;  // milliseconds

// Lets unique_ptr call an OpenSSL free function directly, so each alias below releases its object
// with the matching free.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* object) const noexcept { Free(object); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Context = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using Connection = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using Memory = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void require(bool condition, const char* what) {
    if (!condition) {
        // Empties the thread's OpenSSL error queue so errors from the failed call are not reported
        // by a later, unrelated call.
        ERR_clear_error();
        throw std::runtime_error(std::string("test server: ") + what);
    }
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    // Setting both the issuer and the subject lets "hash" and "keyid:always" be computed from the
    // right certificates' keys.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, "certificate extension");
    // X509_add_ext stores its own copy, which is why the extension is freed right after.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `subject` issued by `issuer` (itself when null).
Certificate issue(const char* subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial, bool authority) {
    Certificate certificate(X509_new());
    require(certificate != nullptr, "certificate");
    X509* const self = certificate.get();
    // Version numbers are zero-based, so 2 means X.509 v3, the version that carries extensions.
    X509_set_version(self, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(self), serial);
    // Backdated by one hour and valid for one day from now.
    X509_gmtime_adj(X509_getm_notBefore(self), -3600);
    X509_gmtime_adj(X509_getm_notAfter(self), 24 * 3600);
    X509_set_pubkey(self, key);
    X509_NAME* name = X509_get_subject_name(self);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
    // With no issuer the certificate signs itself, so its issuer name and key identifiers refer to
    // itself.
    X509* const signer = issuer != nullptr ? issuer : self;
    X509_set_issuer_name(self, X509_get_subject_name(signer));
    addExtension(self, signer, NID_subject_key_identifier, "hash");
    addExtension(self, signer, NID_authority_key_identifier, "keyid:always");
    if (authority) {
        addExtension(self, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(self, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(self, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(self, signer, NID_key_usage, "critical,digitalSignature");
        addExtension(self, signer, NID_ext_key_usage, "serverAuth");
        // Names both the test host and the loopback address, so verification passes whichever name
        // the client checks.
        const std::string names = std::string("DNS:") + std::string(TestHttpsServer::host) + ",IP:127.0.0.1";
        addExtension(self, signer, NID_subject_alt_name, names.c_str());
    }
    require(X509_sign(self, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return certificate;
}

std::string pemOf(X509* certificate) {
    const Memory memory(BIO_new(BIO_s_mem()));
    require(memory && PEM_write_bio_X509(memory.get(), certificate) == 1, "PEM");
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so it is copied into the string before the BIO
    // is freed.
    const long length = BIO_get_mem_data(memory.get(), &data);
    return std::string(data, std::size_t(length));
}

void setTimeouts(int socket) {
    // Makes the blocking SSL_read and SSL_write calls on this socket fail after ioTimeout instead
    // of hanging.
    const timeval limit{std::chrono::duration_cast<std::chrono::seconds>(ioTimeout).count(), 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool writeAll(SSL* connection, std::string_view data) {
    while (!data.empty()) {
        // Writes in chunks of at most 1 MiB so the length always fits SSL_write's int; a short
        // write just loops for the rest.
        const int written = SSL_write(connection, data.data(), int(std::min<std::size_t>(data.size(), 1 << 20)));
        if (written <= 0) {
            return false;
        }
        data.remove_prefix(std::size_t(written));
    }
    return true;
}

// Reads up to the blank line that ends the request head.
std::optional<std::string> readHead(SSL* connection) {
    std::string head;
    const auto deadline = Clock::now() + ioTimeout;
    char buffer[4096];
    // Bytes after the blank line, such as a body, are read but dropped; e.g. "GET /
    // HTTP/1.1\r\nHost: x\r\n\r\n" yields "GET / HTTP/1.1\r\nHost: x".
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > largestRequestHead || Clock::now() > deadline) {
            return std::nullopt;
        }
        const int count = SSL_read(connection, buffer, sizeof buffer);
        if (count <= 0) {
            return std::nullopt;
        }
        head.append(buffer, std::size_t(count));
    }
    return head.substr(0, head.find("\r\n\r\n"));
}

TestHttpsServer::Request parseHead(const std::string& head) {
    TestHttpsServer::Request request;
    std::size_t lineStart = 0;
    bool first = true;
    // The <= lets the last line, which has no CRLF after it, be parsed; stepping two past its end
    // then stops the loop.
    while (lineStart <= head.size()) {
        std::size_t lineEnd = head.find("\r\n", lineStart);
        if (lineEnd == std::string::npos) {
            lineEnd = head.size();
        }
        const std::string line = head.substr(lineStart, lineEnd - lineStart);
        if (first) {
            const std::size_t space = line.find(' ');
            request.method = line.substr(0, space);
            // The target lies between the first and the last space: for "GET /a b HTTP/1.1", space
            // is 3 and rfind is 8, giving substr(4, 4) = "/a b".
            request.target = line.substr(space + 1, line.rfind(' ') - space - 1);
            first = false;
        } else if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
            request.headers.emplace_back(line.substr(0, colon),
                                         std::string(trimWhitespace(std::string_view(line).substr(colon + 1))));
        }
        lineStart = lineEnd + 2;
    }
    return request;
}

std::string reasonOf(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        default:
            // Statuses without a listed phrase, such as 500, still get a non-empty reason.
            return "Status";
    }
}

}  // namespace

// Keeps the keys and certificates alive as long as the context that refers to them.
struct TestHttpsServer::Tls {
    Key authorityKey;
    Certificate authority;
    Key serverKey;
    Certificate server;
    Context context;
};

std::optional<std::string> TestHttpsServer::Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // Both sides are lowercased, and the loop returns the first match, so a repeated header
        // yields its earliest value.
        if (asciiLowercase(key) == asciiLowercase(name)) {
            return value;
        }
    }
    return std::nullopt;
}

TestHttpsServer::TestHttpsServer(Handler handler) : handler_(std::move(handler)), tls_(std::make_unique<Tls>()) {
    tls_->authorityKey.reset(EVP_EC_gen("P-256"));
    tls_->serverKey.reset(EVP_EC_gen("P-256"));
    require(tls_->authorityKey && tls_->serverKey, "key generation");
    tls_->authority = issue("Talvo Test Authority", tls_->authorityKey.get(), nullptr, nullptr, 1, true);
    tls_->server = issue(std::string(host).c_str(), tls_->serverKey.get(), tls_->authority.get(),
                         tls_->authorityKey.get(), 2, false);
    authorityPem_ = pemOf(tls_->authority.get());

    // Each connection in answer() is created from this context and so presents the server
    // certificate and key loaded here.
    tls_->context.reset(SSL_CTX_new(TLS_server_method()));
    require(tls_->context != nullptr, "TLS context");
    require(SSL_CTX_use_certificate(tls_->context.get(), tls_->server.get()) == 1 &&
                SSL_CTX_use_PrivateKey(tls_->context.get(), tls_->serverKey.get()) == 1,
            "server certificate");

    LoopbackPort bound = bindLoopbackPort();
    // Backlog of 16 pending connections while one is being answered.
    if (::listen(bound.socket.get(), 16) != 0) {
        throw std::system_error(errno, std::generic_category(), "listen");
    }
    port_ = bound.number;
    // From here the descriptor belongs to this object and is closed in the destructor, after the
    // thread that uses it has been joined.
    listener_ = bound.socket.release();
    // Started last so serve() only ever sees fully set-up members.
    thread_ = std::thread([this] { serve(); });
}

TestHttpsServer::~TestHttpsServer() {
    // Must precede join(): serve() and the stall loop exit only after seeing it, within a poll
    // interval, though a blocked read can still take up to ioTimeout.
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

std::string TestHttpsServer::url(std::string_view path) const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

HttpsSessionConfiguration TestHttpsServer::configuration() const {
    HttpsSessionConfiguration configuration;
    configuration.useEnvironmentProxies = false;
    configuration.extraAuthoritiesPem = authorityPem_;
    // Sends requests for host on this port to the loopback address, matching the certificate's
    // names.
    configuration.hostMappings = {{std::string(host), port_, "127.0.0.1"}};
    return configuration;
}

std::vector<TestHttpsServer::Request> TestHttpsServer::requests() const {
    // Returns a copy taken under the lock, since the server thread appends concurrently.
    const std::lock_guard guard(lock_);
    return requests_;
}

void TestHttpsServer::serve() {
    // A client that hangs up mid-answer must not end the test process. Only
    // this thread writes to the clients, so the signal is held here rather
    // than ignored by the whole process, where every later test's children
    // would inherit it ignored.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (int served = 0; served < mostConnections && !stopping_;) {
        pollfd waiting{listener_, POLLIN, 0};
        // Timeouts and poll errors alike loop back to re-check stopping_ and the count.
        if (::poll(&waiting, 1, pollInterval) <= 0) {
            continue;
        }
        // SOCK_CLOEXEC keeps the connection out of any child processes the tests start.
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        ++served;
        setTimeouts(connection);
        // Answered inline, so a slow client delays every later connection.
        answer(connection);
        ::close(connection);
    }
}

void TestHttpsServer::answer(int socket) {
    const Connection connection(SSL_new(tls_->context.get()));
    // On a failed handshake the connection is simply dropped; serve() closes the socket.
    if (!connection || SSL_set_fd(connection.get(), socket) != 1 || SSL_accept(connection.get()) != 1) {
        ERR_clear_error();
        return;
    }
    const std::optional<std::string> head = readHead(connection.get());
    if (!head) {
        ERR_clear_error();
        return;
    }
    // Recorded before the handler runs, so the request appears in requests() even if the handler
    // throws.
    const Request request = parseHead(*head);
    {
        const std::lock_guard guard(lock_);
        requests_.push_back(request);
    }
    Reply reply;
    try {
        reply = handler_(request);
    } catch (...) {
        // A throwing handler yields an empty 500 reply, shown with the generic reason.
        reply = Reply();
        reply.status = 500;
    }

    std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) {
        response += name + ": " + value + "\r\n";
    }
    if (reply.declareLength) {
        // declaredLength may differ from the body's real size, letting tests announce a length the
        // body does not match.
        response +=
            "Content-Length: " + std::to_string(reply.declaredLength.value_or(std::int64_t(reply.body.size()))) +
            "\r\n";
    }
    // One response per connection, matching the close that follows in serve().
    response += "Connection: close\r\n\r\n";
    response += reply.body;
    // The stall happens only after a complete write; readable data is read and discarded, and a
    // read of zero or less means the client hung up.
    if (writeAll(connection.get(), response) && reply.stallAfterBody) {
        const auto deadline = Clock::now() + longestStall;
        char buffer[1024];
        while (!stopping_ && Clock::now() < deadline) {
            pollfd waiting{socket, POLLIN, 0};
            if (::poll(&waiting, 1, pollInterval) > 0 && SSL_read(connection.get(), buffer, sizeof buffer) <= 0) {
                break;
            }
        }
    }
    // Sends close_notify; its result is ignored because the socket is closed next either way.
    SSL_shutdown(connection.get());
    ERR_clear_error();
}

}  // namespace talvo::test
