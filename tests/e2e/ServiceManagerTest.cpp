// Registrations, approval and the console user through the platform's
// service-manager client, and the authorisation of each request by its
// sender.
#include <gtest/gtest.h>

#include "platform/ConsoleUser.hpp"
#include "platform/ServiceManager.hpp"
#include "platform/SystemPaths.hpp"
#include "tests/e2e/RoutingDaemons.hpp"
#include "tests/e2e/SandboxSupport.hpp"

namespace talvo::e2e {
namespace {

constexpr std::string_view routingControl = "com.talvo.ip.routing.control.plist";
constexpr std::string_view routingData = "com.talvo.ip.routing.data.plist";

// The status as `uid` reads it, or 200 + the error code.
int statusAs(uid_t uid, ServiceKind kind, std::string_view name) {
    return asUser(uid, [&] {
        try {
            return static_cast<int>(LaunchdServiceManager().status(kind, name));
        } catch (const ServiceManagementError& error) {
            return 200 + error.code();
        }
    });
}

// 0 when the change went through, else 200 + the error code.
int changeAs(uid_t uid, bool registering, ServiceKind kind, std::string_view name) {
    return asUser(uid, [&] {
        try {
            LaunchdServiceManager manager;
            if (registering)
                manager.registerService(kind, name);
            else
                manager.unregisterService(kind, name);
            return 0;
        } catch (const ServiceManagementError& error) {
            return 200 + error.code();
        }
    });
}

// Each case starts with neither routing daemon registered and registers what
// it needs; afterwards the routing helper is registered again as the sandbox
// set it up, for the tests that talk to it.
class ServiceManagerTest : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        if (IsSkipped())
            return;
        unregisterRoutingDaemons();
    }

    void TearDown() override {
        if (::geteuid() != 0 || IsSkipped())
            return;
        writeSetting("approval", "automatic");
        unregisterRoutingDaemons();
        EXPECT_TRUE(restartRoutingHelper());
    }

    static void unregisterRoutingDaemons() {
        for (auto name : {routingControl, routingData})
            changeRoutingDaemon("unregister", name);
    }
};

TEST_F(ServiceManagerTest, OwnerRegistersAndUnregistersTheSystemsDaemons) {
    EXPECT_EQ(statusAs(ownerUid, ServiceKind::daemon, routingData), 0);
    EXPECT_EQ(changeAs(ownerUid, true, ServiceKind::daemon, routingData), 0);
    EXPECT_EQ(statusAs(ownerUid, ServiceKind::daemon, routingData), 1);
    EXPECT_EQ(changeAs(ownerUid, true, ServiceKind::daemon, routingData),
              200 + ServiceManagementError::alreadyRegistered);
    // Anyone may read a job, so the app can see the daemon's process.
    EXPECT_EQ(run("launchctl print system/com.talvo.ip.routing.data >/dev/null", strangerUid).status, 0);
    EXPECT_EQ(changeAs(ownerUid, false, ServiceKind::daemon, routingData), 0);
    EXPECT_EQ(statusAs(ownerUid, ServiceKind::daemon, routingData), 0);
    EXPECT_EQ(changeAs(ownerUid, false, ServiceKind::daemon, routingData), 200 + ServiceManagementError::jobNotFound);
}

TEST_F(ServiceManagerTest, OthersCannotChangeRegistrationsOrJobs) {
    EXPECT_EQ(changeAs(strangerUid, true, ServiceKind::daemon, routingData),
              200 + ServiceManagementError::authorizationFailure);
    EXPECT_EQ(changeAs(ownerUid, true, ServiceKind::daemon, "com.example.other.plist"),
              200 + ServiceManagementError::authorizationFailure);
    EXPECT_EQ(statusAs(ownerUid, ServiceKind::daemon, routingData), 0);
    EXPECT_EQ(statusAs(ownerUid, ServiceKind::daemon, "com.example.absent.plist"), 3);
    // The legacy status answers only about the daemons directory, so it
    // cannot be used to learn which root-only files exist.
    EXPECT_EQ(asUser(strangerUid,
                     [] {
                         try {
                             LaunchdServiceManager().legacyStatus("/root/.profile");
                             return 0;
                         } catch (const ServiceManagementError&) {
                             return 1;
                         }
                     }),
              1);

    ASSERT_EQ(changeAs(ownerUid, true, ServiceKind::daemon, routingData), 0);
    EXPECT_EQ(changeAs(strangerUid, false, ServiceKind::daemon, routingData),
              200 + ServiceManagementError::authorizationFailure);
    // Loading, stopping and starting jobs directly is root's alone.
    const std::string plist = std::string(app) + "/Contents/Library/LaunchDaemons/com.talvo.ip.connection.plist";
    EXPECT_EQ(run("launchctl bootstrap system " + shellQuote(plist) + " 2>/dev/null", ownerUid).status, 1);
    EXPECT_EQ(run("launchctl kickstart -k system/com.talvo.ip.routing.data 2>/dev/null", ownerUid).status, 1);
    EXPECT_EQ(run("launchctl bootout system/com.talvo.ip.routing.data 2>/dev/null", ownerUid).status, 1);
    EXPECT_EQ(run("launchctl approve system/com.talvo.ip.routing.data 2>/dev/null", ownerUid).status, 1);
    EXPECT_EQ(statusAs(ownerUid, ServiceKind::daemon, routingData), 1);
}

TEST_F(ServiceManagerTest, HeldRegistrationWaitsForApproval) {
    writeSetting("approval", "hold");
    ASSERT_EQ(changeAs(ownerUid, true, ServiceKind::daemon, routingControl), 0);
    EXPECT_EQ(statusAs(ownerUid, ServiceKind::daemon, routingControl), 2);
    auto printed = run("launchctl print system/com.talvo.ip.routing.control");
    EXPECT_NE(printed.output.find("state = awaiting approval"), std::string::npos) << printed.output;
    EXPECT_EQ(printed.output.find("pid = "), std::string::npos);

    ASSERT_EQ(run("launchctl approve system/com.talvo.ip.routing.control").status, 0);
    EXPECT_EQ(statusAs(ownerUid, ServiceKind::daemon, routingControl), 1);
    // The job ran once approved (the bundle's helper may already have ended).
    printed = run("launchctl print system/com.talvo.ip.routing.control");
    EXPECT_NE(printed.output.find("runs = 1"), std::string::npos) << printed.output;
}

TEST_F(ServiceManagerTest, LoginItemBelongsToTheUserWhoRegisteredIt) {
    EXPECT_EQ(statusAs(ownerUid, ServiceKind::mainApp, ""), 0);
    EXPECT_EQ(changeAs(ownerUid, true, ServiceKind::mainApp, ""), 0);
    EXPECT_EQ(statusAs(ownerUid, ServiceKind::mainApp, ""), 1);
    EXPECT_EQ(statusAs(strangerUid, ServiceKind::mainApp, ""), 0);
    EXPECT_EQ(changeAs(ownerUid, false, ServiceKind::mainApp, ""), 0);
    EXPECT_EQ(statusAs(ownerUid, ServiceKind::mainApp, ""), 0);
}

TEST_F(ServiceManagerTest, ConsoleUserIsTheSandboxOwner) {
    EXPECT_EQ(asUser(strangerUid, [] { return LaunchdConsoleUser().uid() == ownerUid ? 0 : 1; }), 0);
    writeSetting("console-uid", "");
    EXPECT_EQ(LaunchdConsoleUser().uid(), 0u);
    writeSetting("console-uid", std::to_string(ownerUid));
}

TEST_F(ServiceManagerTest, ClientRefusesASocketServedByAnotherUser) {
    // The channel believes only the user it expects to serve the socket:
    // told to expect the owner, it refuses the real, root-run service.
    EXPECT_THROW(
        ServiceManagerChannel(std::string(paths::serviceManagerSocket), ownerUid).request({{"op", "consoleUser"}}),
        ServiceManagementError);
}

}  // namespace
}  // namespace talvo::e2e
