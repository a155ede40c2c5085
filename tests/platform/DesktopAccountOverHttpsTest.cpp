// The account status client end to end: the libcurl client against a
// loopback HTTPS server that answers with a status signed at test time.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/Cancellation.hpp"
#include "core/DesktopAccount.hpp"
#include "core/DesktopAccountError.hpp"
#include "platform/CurlHttpsClient.hpp"
#include "tests/support/DesktopAccountTesting.hpp"
#include "tests/support/TestHttpsServer.hpp"
#include "tests/support/TestSigningKey.hpp"

namespace talvo {
namespace {

using nlohmann::json;
using Server = test::TestHttpsServer;
using Error = DesktopAccountError;
using namespace std::chrono_literals;
using test::accountErrorOf;

constexpr std::string_view keyID = "talvo-update-test-key-2026-01-0001";
constexpr std::string_view statusPath = "/v1/network-account";
constexpr std::string_view tokenPath = "/v1/auth/network-token";

const test::TestSigningKey& key() {
    return test::TestSigningKey::ofBits(2048);
}

// The status code an http failure carries; none when the call succeeded.
std::optional<int> httpStatusOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const DesktopAccountFailure& failure) {
        EXPECT_EQ(failure.error(), Error::http);
        return failure.status();
    }
    return std::nullopt;
}

class DesktopAccountOverHttps : public ::testing::Test {
protected:
    // What the server answers to a status request and a revocation; tests
    // replace either.
    std::function<Server::Reply(const Server::Request&)> statusReply = [this](const Server::Request& request) {
        return plain(signedStatus(request.header("X-Talvo-Nonce").value_or("")).dump());
    };
    std::function<Server::Reply()> revocationReply = [] {
        Server::Reply reply;
        reply.status = 204;
        return reply;
    };

    Server server{[this](const Server::Request& request) {
        if (request.target == statusPath && request.method == "GET") {
            return statusReply(request);
        }
        if (request.target == tokenPath && request.method == "DELETE") {
            return revocationReply();
        }
        Server::Reply missing;
        missing.status = 404;
        return missing;
    }};
    const std::chrono::sys_seconds now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const DesktopUpdateTrust trust{"macos-x86_64", "stable", *Url::parse(server.url("/feed")), std::string(keyID),
                                   key().publicKeyDER()};
    const Url statusEndpoint = *Url::parse(server.url(statusPath));
    const Url tokenEndpoint = *Url::parse(server.url(tokenPath));
    const std::string token = test::testToken(64);
    CurlHttpsClient client;

    static Server::Reply plain(std::string body) {
        Server::Reply reply;
        reply.body = std::move(body);
        return reply;
    }

    json signedStatus(std::string_view nonce) const {
        return key().envelope(keyID, test::accountDocument(nonce, now).dump());
    }

    DesktopAccountStatus fetch(const HttpsSessionConfiguration& configuration, std::stop_token stop = {},
                               std::string_view with = {}) {
        return DesktopAccount::fetch(client, with.empty() ? token : with, trust, std::nullopt, configuration,
                                     std::nullopt, stop, statusEndpoint);
    }
    DesktopAccountStatus fetch() { return fetch(server.configuration()); }

    void revoke(const HttpsSessionConfiguration& configuration, std::string_view with = {}) {
        DesktopAccount::revoke(client, with.empty() ? token : with, configuration, {}, tokenEndpoint);
    }
    void revoke() { revoke(server.configuration()); }
};

TEST_F(DesktopAccountOverHttps, StatusAndRevocationRequests) {
    EXPECT_EQ(fetch().binding, (DesktopAccountBinding{"tok_2026:a.b-c", "svc.main"}));
    fetch();
    revoke();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("Authorization"), "Bearer " + token) << request.method;
        EXPECT_EQ(request.header("Cache-Control"), "no-store") << request.method;
        EXPECT_FALSE(request.header("Cookie")) << request.method;
    }
    const auto first = requests[0].header("X-Talvo-Nonce");
    const auto second = requests[1].header("X-Talvo-Nonce");
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(DesktopAccount::matchesWhole(*first, "[0-9a-f]{32}")) << *first;
    EXPECT_NE(*first, *second);
    EXPECT_EQ(requests[2].method, "DELETE");
    EXPECT_FALSE(requests[2].header("X-Talvo-Nonce"));
}

TEST_F(DesktopAccountOverHttps, RefusedBeforeAnyRequest) {
    HttpsSessionConfiguration background = server.configuration();
    background.identifier = "com.talvo.ip.background";
    const std::string badToken = token + " ";
    EXPECT_EQ(accountErrorOf([&] { fetch(background, {}, badToken); }), Error::invalidCredential);
    EXPECT_EQ(accountErrorOf([&] { revoke(background, badToken); }), Error::invalidCredential);
    EXPECT_EQ(accountErrorOf([&] { fetch(server.configuration(), {}, "Bearer"); }), Error::invalidCredential);
    EXPECT_EQ(accountErrorOf([&] { fetch(background); }), Error::invalidResponse);
    EXPECT_EQ(accountErrorOf([&] { revoke(background); }), Error::invalidResponse);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DesktopAccountOverHttps, RevocationIsJudgedByItsStatus) {
    struct Case {
        int status;
        std::optional<int> failure;
    };
    const Case cases[] = {{204, {}}, {401, {}}, {200, 200}, {403, 403}, {404, 404}, {500, 500}, {302, 302}};
    for (const Case& c : cases) {
        revocationReply = [this, &c] {
            Server::Reply reply = plain("{}");
            reply.status = c.status;
            if (c.status == 302) {
                reply.headers = {{"Location", server.url(tokenPath) + "?again"}};
            }
            return reply;
        };
        const std::size_t before = server.requests().size();
        EXPECT_EQ(httpStatusOf([&] { revoke(); }), c.failure) << c.status;
        EXPECT_EQ(server.requests().size(), before + 1) << c.status;
    }
}

TEST_F(DesktopAccountOverHttps, StatusAnswersThatAreRefused) {
    statusReply = [](const Server::Request&) {
        Server::Reply reply = plain("");
        reply.status = 401;
        return reply;
    };
    EXPECT_EQ(httpStatusOf([&] { fetch(); }), 401);

    statusReply = [this](const Server::Request&) {
        Server::Reply reply = plain("");
        reply.status = 302;
        reply.headers = {{"Location", server.url(statusPath) + "?again"}};
        return reply;
    };
    EXPECT_EQ(httpStatusOf([&] { fetch(); }), 302);

    // Announced and never sent: refused before a byte is read.
    statusReply = [](const Server::Request&) {
        Server::Reply reply = plain("");
        reply.declaredLength = 65537;
        reply.stallAfterBody = true;
        return reply;
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(accountErrorOf([&] { fetch(); }), Error::invalidResponse);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(DesktopAccountOverHttps, UndeclaredAnswersUpToTheLimit) {
    for (const std::size_t size : {std::size_t(65536), std::size_t(65537)}) {
        statusReply = [this, size](const Server::Request& request) {
            json envelope = signedStatus(request.header("X-Talvo-Nonce").value_or(""));
            envelope["padding"] = "";
            const std::size_t bare = envelope.dump().size();
            envelope["padding"] = std::string(size - bare, 'x');
            Server::Reply reply = plain(envelope.dump());
            reply.declareLength = false;
            return reply;
        };
        if (size == 65536) {
            EXPECT_NO_THROW(fetch());
        } else {
            EXPECT_EQ(accountErrorOf([&] { fetch(); }), Error::invalidResponse);
        }
    }
}

TEST_F(DesktopAccountOverHttps, CancelledWhileTheBodyArrives) {
    std::atomic<bool> answered = false;
    statusReply = [&answered](const Server::Request&) {
        Server::Reply reply = plain(std::string(1000, ' '));
        reply.declaredLength = 4000;
        reply.stallAfterBody = true;
        answered = true;
        return reply;
    };
    std::stop_source stop;
    std::thread canceller([&] {
        for (int i = 0; i < 1000 && !answered; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(fetch(server.configuration(), stop.get_token()), TaskCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    canceller.join();
}

}  // namespace
}  // namespace talvo
