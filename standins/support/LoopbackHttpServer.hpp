#pragma once

#include <openssl/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace talvo::standin {

// One request as the stand-in services read it: the request line and the
// headers, no body (none of the system's requests carries one).
struct HttpRequest {
    std::string method;
    std::string target;
    // Header names in lower case; a repeated header keeps its last value.
    std::map<std::string, std::string> headers;
    // The caller's IPv4 address, empty when it has none.
    std::string peerAddress;

    std::string header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;

    // The whole answer on the wire, "Connection: close" included; without
    // the body for a HEAD request, its length still declared.
    std::string wire(bool withBody = true) const;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// A listening TCP socket on a loopback address and port; the program ends
// with a message when it cannot have it.
int listenOn(const std::string& address, int port);

// The TLS side of a listener with the certificate chain and key in these PEM
// files; the program ends with a message when they do not load.
SSL_CTX* serverContext(const std::string& certificate, const std::string& key);

// Accepts connections forever, each on a thread of its own (at most 64 at
// once, more are closed at once): reads one request, over TLS when a context
// is given, hands it to the handler and closes the connection after the
// answer. A request that does not read as HTTP gets 400.
[[noreturn]] void serveForever(int listener, SSL_CTX* context, HttpHandler handler);

}  // namespace talvo::standin
