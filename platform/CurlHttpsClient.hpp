#pragma once

#include <stop_token>

#include "core/HttpsClient.hpp"

namespace talvo {

// The client over libcurl, which it loads on the first request. Stateless:
// every call opens its own connection.
class CurlHttpsClient final : public HttpsClient {
public:
    CurlHttpsClient();
    void send(const HttpsRequest& request, const HttpsSessionConfiguration& configuration,
              HttpsResponseReceiver& receiver, std::stop_token stop) override;
};

}  // namespace talvo
