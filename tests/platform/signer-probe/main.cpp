// Prints the running program's own signer, so tests can sign copies of this
// program and run them: "developerID <team>" and status 0, or "signature"
// and status 1 when the signature is refused. With "--after FILE" it first
// makes FILE.started, then waits (at most 30 seconds) until FILE exists, so
// a test can change the program's files once it surely runs.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>
#include <thread>

#include "core/RoutingIdentity.hpp"
#include "core/SystemRoutingError.hpp"
#include "platform/StandInCodeSignature.hpp"

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--after") {
        std::ofstream(std::string(argv[2]) + ".started");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(argv[2]) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    try {
        const talvo::RoutingIdentity::Signer signer =
            talvo::RoutingIdentity::currentSigner(talvo::systemCodeSignature());
        std::cout << (signer.kind == talvo::RoutingIdentity::Signer::Kind::developerID ? "developerID "
                                                                                       : "privateTest ")
                  << signer.text << '\n';
        return 0;
    } catch (const talvo::SystemRoutingException& error) {
        std::cout << (error.error() == talvo::SystemRoutingError::signature ? "signature" : "other") << '\n';
        return 1;
    }
}
