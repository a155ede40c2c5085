#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "tests/TalvoMac/app/AppModelFixture.hpp"
#include "tests/support/FakeApplicationChooser.hpp"
#include "tests/support/FakeApplicationDirectory.hpp"
#include "tests/support/FakeWorkspace.hpp"

namespace talvo::test {

// A model with every collaborator of the browser, software, menu and
// uninstall flows faked: the workspace, the installed applications, the
// application dialog, the routing removal (which can be told to fail) and
// the quit, which records whether an operation was still current.
class OptionalFlowsTest : public AppModelTest {
protected:
    std::unique_ptr<AppModel> flowModel() {
        application();
        auto made = std::make_unique<AppModel>(
            files, [runtime = runtime] { return runtime->credentials.read(CredentialStore::activeAccount); },
            AppModel::Collaborators{runtime, nullptr, running,
                                    [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); },
                                    workspace, applications, chooser, applicationRoot,
                                    [this](std::stop_token) {
                                        ++routingRemovals;
                                        if (routingFailure) {
                                            std::rethrow_exception(routingFailure);
                                        }
                                    },
                                    [this] { quitsWhileBusy.push_back(current->busy()); }});
        current = made.get();
        EXPECT_TRUE(settle(*made));
        return made;
    }

    // Runs `work` as the titled operation and waits for its end.
    void runFlow(AppModel& state, const std::string& title, bool readOnly, AppModel::Work work) {
        runToEnd(state, title, readOnly, std::move(work));
    }

    const std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    const std::shared_ptr<FakeApplicationDirectory> applications = std::make_shared<FakeApplicationDirectory>();
    const std::shared_ptr<FakeApplicationChooser> chooser = std::make_shared<FakeApplicationChooser>();
    const std::filesystem::path applicationRoot = temp / "root";
    int routingRemovals = 0;
    std::exception_ptr routingFailure;
    std::vector<bool> quitsWhileBusy;
    AppModel* current = nullptr;
};

}  // namespace talvo::test
