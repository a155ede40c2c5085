#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/HttpsClient.hpp"

namespace talvo::test {

// A loopback HTTPS server for the service clients' tests. It listens on
// 127.0.0.1 on a port the kernel picks, presents a certificate for `host`
// issued by an authority generated when the server starts, and answers one
// request per connection, one connection at a time, from a handler. Every
// wait is bounded in time and every loop in count, so a test that goes wrong
// fails instead of hanging.
class TestHttpsServer {
public:
    static constexpr std::string_view host = "updates.test";

    struct Request {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;

        // The value of the first header of that name, letter case aside.
        std::optional<std::string> header(std::string_view name) const;
    };

    struct Reply {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // Content-Length to announce: the body's size unless set; with
        // `declareLength` false none is sent and closing the connection ends
        // the body.
        bool declareLength = true;
        std::optional<std::int64_t> declaredLength;
        // Keeps the connection open after the body, sending nothing more,
        // until the client hangs up (at most 30 seconds).
        bool stallAfterBody = false;
    };

    using Handler = std::function<Reply(const Request&)>;

    explicit TestHttpsServer(Handler handler);
    ~TestHttpsServer();
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // "https://updates.test:<port>" followed by the path.
    std::string url(std::string_view path) const;
    const std::string& authorityPem() const noexcept { return authorityPem_; }
    // A session that trusts the test authority, sends `host` to this server
    // and ignores the environment's proxies.
    HttpsSessionConfiguration configuration() const;
    // Every request received so far, in order.
    std::vector<Request> requests() const;

private:
    struct Tls;

    void serve();
    void answer(int connection);

    Handler handler_;
    std::unique_ptr<Tls> tls_;
    std::string authorityPem_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex lock_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace talvo::test
