#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Bytes.hpp"
#include "core/CaseFailure.hpp"

namespace talvo {

// The service clients' HTTPS: one request per call, HTTPS only, redirects
// never followed (a 3xx is the final answer), and no cookie engine,
// credential store or cache at all, so every session is ephemeral. The core
// declares the transport it needs here; the platform implements it over
// libcurl and the programs hand that in.

// Sends `host`:`port` to `address` instead of asking the resolver.
struct HttpsHostMapping {
    std::string host;
    std::uint16_t port = 443;
    std::string address;
};

// What a caller's session configuration carries. The default value is an
// ephemeral configuration with the platform's timeouts.
struct HttpsSessionConfiguration {
    // Set only on a background configuration, which the service clients
    // refuse.
    std::optional<std::string> identifier;
    // The longest wait for the next byte (the connection and the TLS
    // handshake included), and the longest the whole exchange may take.
    std::chrono::duration<double> requestTimeout{60.0};
    std::chrono::duration<double> resourceTimeout{604800.0};
    // Proxies come from the environment (https_proxy, no_proxy, ...), as the
    // platform's default client takes them from the system; false connects
    // directly.
    bool useEnvironmentProxies = true;
    // Extra trust anchors in PEM form, and host mappings: tests point the
    // client at their loopback server with these, never through the
    // environment.
    std::string extraAuthoritiesPem;
    std::vector<HttpsHostMapping> hostMappings;
};

struct HttpsRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // The request's own wait for the next byte; the shorter of this and the
    // session's request timeout applies.
    std::chrono::duration<double> timeout{60.0};
};

// The final answer's status line and headers, complete before any byte of
// its body is handed over.
struct HttpsResponseHead {
    int status = 0;
    // The address the answer came from. Redirects are never followed, so it
    // is always the request's own URL.
    std::string url;
    // Content-Length; none when the server did not declare one.
    std::optional<std::int64_t> declaredLength;
};

enum class HttpsBodyDecision {
    read,
    // End the exchange without reading the body; send() returns normally.
    skip,
};

// Takes one answer as it arrives. Anything either operation throws ends the
// transfer at once and leaves send() unchanged, so a receiver enforces its own
// limits while the body is read.
class HttpsResponseReceiver {
public:
    virtual ~HttpsResponseReceiver() = default;
    virtual HttpsBodyDecision head(const HttpsResponseHead& head) = 0;
    virtual void body(BytesView chunk) = 0;
};

// Transport failures, as the platform's URL loading reports them.
enum class HttpsError {
    // Not an absolute "https" URL with a host and without user information.
    badURL,
    // The transfer was stopped on purpose (a size guard, for example). The
    // caller's own stop token gives TaskCancelled instead.
    cancelled,
    timedOut,
    cannotFindHost,
    cannotConnectToHost,
    secureConnectionFailed,
    networkConnectionLost,
    badServerResponse,
    unknown,
};

// The case name as written in the enumeration ("timedOut").
inline std::string_view name(HttpsError error) noexcept {
    switch (error) {
        case HttpsError::badURL:
            return "badURL";
        case HttpsError::cancelled:
            return "cancelled";
        case HttpsError::timedOut:
            return "timedOut";
        case HttpsError::cannotFindHost:
            return "cannotFindHost";
        case HttpsError::cannotConnectToHost:
            return "cannotConnectToHost";
        case HttpsError::secureConnectionFailed:
            return "secureConnectionFailed";
        case HttpsError::networkConnectionLost:
            return "networkConnectionLost";
        case HttpsError::badServerResponse:
            return "badServerResponse";
        case HttpsError::unknown:
            break;
    }
    return "unknown";
}

// what() is the case name, for developers only.
using HttpsFailure = CaseFailure<HttpsError, name>;

class HttpsClient {
public:
    virtual ~HttpsClient() = default;

    // Sends the request and hands the answer to the receiver: the head once,
    // then the body in chunks. Returns when the body has ended or the
    // receiver skipped it. Throws HttpsFailure for transport failures and the
    // session's deadlines, TaskCancelled when `stop` is requested, whatever
    // the receiver threw, and std::invalid_argument for a header that could
    // smuggle another line into the request.
    virtual void send(const HttpsRequest& request, const HttpsSessionConfiguration& configuration,
                      HttpsResponseReceiver& receiver, std::stop_token stop) = 0;
};

}  // namespace talvo
