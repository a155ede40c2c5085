#include "platform/CurlHttpsClient.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/Cancellation.hpp"
#include "tests/support/DesktopUpdateTesting.hpp"
#include "tests/support/LoopbackPort.hpp"
#include "tests/support/ScopedVariable.hpp"
#include "tests/support/TestHttpsServer.hpp"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using Server = test::TestHttpsServer;
using Clock = std::chrono::steady_clock;
using test::transportErrorOf;

// Keeps what arrived; can refuse the head or stop after the first chunk.
class Recorder final : public HttpsResponseReceiver {
public:
    std::function<HttpsBodyDecision(const HttpsResponseHead&)> onHead = [](const HttpsResponseHead&) {
        return HttpsBodyDecision::read;
    };
    std::function<void(BytesView)> onBody = [](BytesView) {};

    HttpsBodyDecision head(const HttpsResponseHead& head) override {
        heads.push_back(head);
        return onHead(head);
    }
    void body(BytesView chunk) override {
        body_.append(chunk.begin(), chunk.end());
        onBody(chunk);
    }

    std::vector<HttpsResponseHead> heads;
    const std::string& bodyText() const { return body_; }

private:
    std::string body_;
};

Server::Reply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Server::Reply answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.headers = std::move(headers);
    return answer;
}

class HttpsClientTest : public ::testing::Test {
protected:
    void send(Server& server, std::string_view path, Recorder& recorder, const HttpsSessionConfiguration& configuration,
              std::stop_token stop = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
        HttpsRequest request;
        request.url = server.url(path);
        request.headers = std::move(headers);
        client.send(request, configuration, recorder, stop);
    }

    CurlHttpsClient client;
};

TEST_F(HttpsClientTest, AnswersThroughTheTestAuthorityAndHostMapping) {
    Server server([](const Server::Request&) { return reply(200, "signed feed"); });
    Recorder recorder;
    send(server, "/v1/updates/macos-x86_64/stable", recorder, server.configuration(), {},
         {{"Cache-Control", "no-store"}});

    ASSERT_EQ(recorder.heads.size(), 1u);
    EXPECT_EQ(recorder.heads[0].status, 200);
    EXPECT_EQ(recorder.heads[0].url, server.url("/v1/updates/macos-x86_64/stable"));
    EXPECT_EQ(recorder.heads[0].declaredLength, 11);
    EXPECT_EQ(recorder.bodyText(), "signed feed");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/updates/macos-x86_64/stable");
    EXPECT_EQ(requests[0].header("Cache-Control"), "no-store");
    EXPECT_FALSE(requests[0].header("Accept-Encoding"));
}

TEST_F(HttpsClientTest, SendsOtherMethodsAsGiven) {
    Server server([](const Server::Request&) { return reply(204, ""); });
    Recorder recorder;
    HttpsRequest request;
    request.method = "DELETE";
    request.url = server.url("/v1/auth/network-token");
    client.send(request, server.configuration(), recorder, {});
    ASSERT_EQ(recorder.heads.size(), 1u);
    EXPECT_EQ(recorder.heads[0].status, 204);
    EXPECT_EQ(server.requests().at(0).method, "DELETE");
}

TEST_F(HttpsClientTest, ARedirectIsTheFinalAnswer) {
    Server server([](const Server::Request& request) {
        return request.target == "/feed" ? reply(302, "", {{"Location", "/elsewhere"}}) : reply(200, "followed");
    });
    Recorder recorder;
    send(server, "/feed", recorder, server.configuration());
    ASSERT_EQ(recorder.heads.size(), 1u);
    EXPECT_EQ(recorder.heads[0].status, 302);
    EXPECT_EQ(recorder.bodyText(), "");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpsClientTest, NeverSendsACookieBack) {
    Server server([](const Server::Request&) {
        return reply(200, "ok", {{"Set-Cookie", "session=secret; Path=/; Secure"}});
    });
    for (int i = 0; i < 2; ++i) {
        Recorder recorder;
        send(server, "/v1/network-account", recorder, server.configuration());
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].header("Cookie"));
}

TEST_F(HttpsClientTest, RefusesAnythingButHttpsBeforeConnecting) {
    Server server([](const Server::Request&) { return reply(200, "ok"); });
    const std::string port = std::to_string(server.port());
    const std::string urls[] = {
        "http://updates.test:" + port + "/feed",
        "ftp://updates.test:" + port + "/feed",
        "https://user:password@updates.test:" + port + "/feed",
        "https:///feed",
        "updates.test/feed",
    };
    for (const std::string& url : urls) {
        Recorder recorder;
        HttpsRequest request;
        request.url = url;
        EXPECT_EQ(transportErrorOf([&] { client.send(request, server.configuration(), recorder, {}); }),
                  HttpsError::badURL)
            << url;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsClientTest, RefusesHeadersThatWouldAddALine) {
    Server server([](const Server::Request&) { return reply(200, "ok"); });
    Recorder recorder;
    EXPECT_THROW(send(server, "/", recorder, server.configuration(), {}, {{"Authorization", "Bearer x\r\nCookie: y"}}),
                 std::invalid_argument);
    EXPECT_THROW(send(server, "/", recorder, server.configuration(), {}, {{"Bad Name", "x"}}), std::invalid_argument);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsClientTest, TrustsOnlyCertificatesItCanVerify) {
    Server server([](const Server::Request&) { return reply(200, "ok"); });
    HttpsSessionConfiguration withoutAuthority = server.configuration();
    withoutAuthority.extraAuthoritiesPem.clear();
    Recorder recorder;
    EXPECT_EQ(transportErrorOf([&] { send(server, "/", recorder, withoutAuthority); }),
              HttpsError::secureConnectionFailed);

    // The certificate names updates.test: another name for the same server
    // is refused as well.
    HttpsSessionConfiguration otherName = server.configuration();
    otherName.hostMappings = {{"elsewhere.test", server.port(), "127.0.0.1"}};
    HttpsRequest request;
    request.url = "https://elsewhere.test:" + std::to_string(server.port()) + "/";
    EXPECT_EQ(transportErrorOf([&] { client.send(request, otherName, recorder, {}); }),
              HttpsError::secureConnectionFailed);
    EXPECT_TRUE(recorder.heads.empty());
}

TEST_F(HttpsClientTest, HeadArrivesBeforeAnyOfTheBody) {
    // The server announces a body and then sends none of it: only a client
    // that judges the head first can answer before the deadline.
    Server server([](const Server::Request&) {
        Server::Reply answer = reply(200, "");
        answer.declaredLength = 65537;
        answer.stallAfterBody = true;
        return answer;
    });
    HttpsSessionConfiguration configuration = server.configuration();
    configuration.requestTimeout = configuration.resourceTimeout = 20s;

    struct TooLarge {};
    Recorder refusing;
    refusing.onHead = [](const HttpsResponseHead& head) -> HttpsBodyDecision {
        if (head.declaredLength > 65536) {
            throw TooLarge();
        }
        return HttpsBodyDecision::read;
    };
    const auto start = Clock::now();
    EXPECT_THROW(send(server, "/feed", refusing, configuration), TooLarge);

    Recorder skipping;
    skipping.onHead = [](const HttpsResponseHead&) { return HttpsBodyDecision::skip; };
    EXPECT_NO_THROW(send(server, "/feed", skipping, configuration));
    EXPECT_EQ(skipping.heads.at(0).declaredLength, 65537);
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(HttpsClientTest, AReceiverStopsTheTransferMidBody) {
    Server server([](const Server::Request&) { return reply(200, std::string(4 << 20, 'x')); });
    Recorder recorder;
    int chunks = 0;
    recorder.onBody = [&](BytesView) {
        if (++chunks == 1) {
            throw HttpsFailure(HttpsError::cancelled);
        }
    };
    EXPECT_EQ(transportErrorOf([&] { send(server, "/installer", recorder, server.configuration()); }),
              HttpsError::cancelled);
    EXPECT_EQ(chunks, 1);
    EXPECT_LT(recorder.bodyText().size(), std::size_t(4 << 20));
}

TEST_F(HttpsClientTest, StalledBodyEndsAtTheDeadlineOrOnCancel) {
    Server server([](const Server::Request&) {
        Server::Reply answer = reply(200, "abc");
        answer.declaredLength = 100;
        answer.stallAfterBody = true;
        return answer;
    });

    HttpsSessionConfiguration idle = server.configuration();
    idle.requestTimeout = 1s;
    HttpsSessionConfiguration whole = server.configuration();
    whole.resourceTimeout = 1s;
    for (const HttpsSessionConfiguration* configuration : {&idle, &whole}) {
        Recorder recorder;
        const auto start = Clock::now();
        EXPECT_EQ(transportErrorOf([&] { send(server, "/feed", recorder, *configuration); }), HttpsError::timedOut);
        EXPECT_EQ(recorder.bodyText(), "abc");
        EXPECT_LT(Clock::now() - start, 10s);
    }

    std::stop_source source;
    std::jthread canceller([&source] {
        std::this_thread::sleep_for(300ms);
        source.request_stop();
    });
    Recorder recorder;
    const auto start = Clock::now();
    EXPECT_THROW(send(server, "/feed", recorder, server.configuration(), source.get_token()), TaskCancelled);
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(HttpsClientTest, TakesProxiesFromTheEnvironmentUnlessSwitchedOff) {
    Server server([](const Server::Request&) { return reply(200, "direct"); });
    // Bound, never listening, for the test's life: a port given back at once
    // could be taken meanwhile by a server of a test running beside this one.
    const test::LoopbackPort closed = test::bindLoopbackPort();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(closed.number);
    const test::ScopedVariable httpsProxy("https_proxy", proxy.c_str());
    const test::ScopedVariable upperProxy("HTTPS_PROXY", proxy.c_str());
    const test::ScopedVariable noProxy("no_proxy", nullptr);
    const test::ScopedVariable upperNoProxy("NO_PROXY", nullptr);

    HttpsSessionConfiguration viaProxy = server.configuration();
    viaProxy.useEnvironmentProxies = true;
    Recorder refused;
    EXPECT_EQ(transportErrorOf([&] { send(server, "/", refused, viaProxy); }), HttpsError::cannotConnectToHost);

    Recorder direct;
    send(server, "/", direct, server.configuration());
    EXPECT_EQ(direct.bodyText(), "direct");
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace talvo
