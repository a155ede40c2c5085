#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/HttpsClient.hpp"

namespace talvo::test {

// An HttpsClient whose answer a test scripts: `answer` plays the server and
// drives the receiver (head, then body chunks) or throws a transport error.
// Records every request it was asked to send, with its session settings.
class ScriptedHttpsClient final : public HttpsClient {
public:
    using Answer = std::function<void(const HttpsRequest&, HttpsResponseReceiver&)>;

    struct Sent {
        HttpsRequest request;
        HttpsSessionConfiguration configuration;
    };

    explicit ScriptedHttpsClient(Answer answer) : answer_(std::move(answer)) {}

    // An answer with this status, declared length and body, in one chunk.
    static Answer reply(int status, std::string body, std::optional<std::int64_t> declaredLength = std::nullopt) {
        return [=](const HttpsRequest& request, HttpsResponseReceiver& receiver) {
            if (receiver.head({status, request.url, declaredLength}) == HttpsBodyDecision::read && !body.empty()) {
                receiver.body(viewOf(body));
            }
        };
    }

    void send(const HttpsRequest& request, const HttpsSessionConfiguration& configuration,
              HttpsResponseReceiver& receiver, std::stop_token) override {
        sent.push_back({request, configuration});
        answer_(request, receiver);
    }

    std::vector<Sent> sent;

private:
    Answer answer_;
};

}  // namespace talvo::test
