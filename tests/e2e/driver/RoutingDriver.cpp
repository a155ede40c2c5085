// Stands in for the desktop app in the end-to-end tests of the routing
// helper. bundle/ lays it out as the main executable of a bundle signed as
// the app, so the helper accepts it as the app and it runs the app's client
// of the helper exactly as the app does, as the user who runs it. One command
// per run:
//
//   status     one status request
//   status-after FILE
//              one status request once FILE exists (at most 30 s later)
//   prepare    one prepareCore request
//   stage      one stage request removing the current plan
//   apply      the apply flow with the default desktop plan of this user
//   remove     the removal of all routing
//
// It prints one JSON object: "outcome" ("done" or "failed"), for a failure
// "error" (the SystemRoutingError case's name, or "other"), and for a status
// "status" (its JSON form).
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "TalvoMac/routing/RoutingHelperClient.hpp"
#include "core/SystemRoutingError.hpp"
#include "tests/e2e/driver/DesktopRoutingPlan.hpp"

namespace talvo {
namespace {

RoutingRequest requestFor(RoutingRequest::Action action) {
    RoutingRequest request;
    request.action = action;
    return request;
}

nlohmann::json run(const std::string& command) {
    const RoutingHelperClient client;
    std::optional<RoutingStatus> status;
    if (command == "status") {
        status = client.request(requestFor(RoutingRequest::Action::status), {});
    } else if (command == "prepare") {
        status = client.request(requestFor(RoutingRequest::Action::prepareCore), {});
    } else if (command == "stage") {
        RoutingRequest stage = requestFor(RoutingRequest::Action::stage);
        stage.expectedHash = client.request(requestFor(RoutingRequest::Action::status), {}).currentHash;
        status = client.request(stage, {});
    } else if (command == "apply") {
        status = client.operations().applyPlan(desktopRoutingPlan(), {});
    } else if (command == "remove") {
        client.removeRouting();
    } else {
        return {{"outcome", "usage"}};
    }
    nlohmann::json printed = {{"outcome", "done"}};
    if (status) {
        printed["status"] = nlohmann::json::parse(textOf(status->data()));
    }
    return printed;
}

}  // namespace
}  // namespace talvo

int main(int argc, char** argv) {
    nlohmann::json printed;
    try {
        std::string command = argc == 2 ? argv[1] : "";
        if (argc == 3 && std::string(argv[1]) == "status-after") {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!std::filesystem::exists(argv[2]) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            command = "status";
        }
        printed = talvo::run(command);
    } catch (const talvo::SystemRoutingException& error) {
        printed = {{"outcome", "failed"}, {"error", std::string(talvo::name(error.error()))}};
    } catch (const std::exception& error) {
        printed = {{"outcome", "failed"}, {"error", "other"}, {"detail", error.what()}};
    }
    std::cout << printed.dump() << '\n';
    return 0;
}
