// talvo-ipecho: the IP-echo service of the sandbox. Over HTTP and HTTPS on
// loopback it answers every GET with the caller's IPv4 address as the whole
// body, so a probe through the proxy core sees the address the core
// connected from. Its certificate comes from the sandbox's own test
// authority.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "standins/support/LoopbackHttpServer.hpp"

namespace {

using talvo::standin::HttpRequest;
using talvo::standin::HttpResponse;

HttpResponse answerFor(const HttpRequest& request) {
    if ((request.method != "GET" && request.method != "HEAD") || request.peerAddress.empty())
        return {400, "text/plain", ""};
    return {200, "text/plain", request.peerAddress};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace talvo::standin;
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: talvo-ipecho <certificate> <key> [<http port> <https port>]\n");
        return 2;
    }
    const int httpPort = argc == 5 ? std::atoi(argv[3]) : 80;
    const int httpsPort = argc == 5 ? std::atoi(argv[4]) : 443;
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* context = serverContext(argv[1], argv[2]);
    const int http = listenOn("127.0.0.1", httpPort);
    const int https = listenOn("127.0.0.1", httpsPort);
    std::thread([http] { serveForever(http, nullptr, answerFor); }).detach();
    serveForever(https, context, answerFor);
}
