#pragma once

#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "platform/ServiceManager.hpp"
#include "tests/e2e/SandboxSupport.hpp"
#include "tests/support/TestAccessCodes.hpp"

namespace talvo::e2e {

// Tests that run the road driver in place of the desktop app: installed as
// the bundle's main executable and signed as the app, it passes every check
// the runtime makes of the running program. The app comes back afterwards,
// and the connection and the owner's private files are gone.
class DriverBundleTest : public SandboxTest {
protected:
    static inline const std::string driverPath = std::string(app) + "/Contents/MacOS/Talvo IP";
    static inline const std::string originalApp = "/Applications/.Talvo IP.app.original";

    void SetUp() override {
        SandboxTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_EQ(run("mv " + shellQuote(app) + " " + shellQuote(originalApp)).status, 0);
        ASSERT_EQ(
            run("cp -a " + shellQuote(TALVO_E2E_DRIVER_BUNDLE) + " /Applications/ && chown -R 0:0 " + shellQuote(app))
                .status,
            0);
        writeSetting("prompt-answer", "allow");
    }

    void TearDown() override {
        if (::geteuid() != 0 || IsSkipped()) {
            return;
        }
        // The model registers the owner's login item; the service manager
        // outlives the test.
        asUser(ownerUid, [] {
            try {
                LaunchdServiceManager().unregisterService(ServiceKind::mainApp, "");
            } catch (const ServiceManagementError&) {
            }
            return 0;
        });
        run("/bin/sh " + shellQuote(script) + " uninstall");
        waitForNoListener(7890, 10);
        run("rm -rf " + shellQuote(std::string(ownerHome) + "/Library"));
        run("rm -rf " + shellQuote(app) + " && mv " + shellQuote(originalApp) + " " + shellQuote(app));
        writeSetting("prompt-answer", "allow");
        writeSetting("approval", "automatic");
    }

    // Runs the driver as the owner, with the environment assignments given,
    // and returns what it printed.
    nlohmann::json driver(const std::string& arguments, const std::string& environment = "") {
        const CommandResult result = run(environment + " " + shellQuote(driverPath) + " " + arguments, ownerUid);
        const nlohmann::json printed = nlohmann::json::parse(result.output, nullptr, false);
        EXPECT_TRUE(printed.is_object()) << result.output;
        return printed.is_object() ? printed : nlohmann::json::object();
    }
    nlohmann::json driver(const std::string& command, const test::Codes& codes) {
        return driver(command + " " + shellQuote(codes.node) + " " + shellQuote(codes.user));
    }
};

}  // namespace talvo::e2e
