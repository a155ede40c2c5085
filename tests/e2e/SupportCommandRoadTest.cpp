// The support commands of the real app, run as the owner after a first
// installation: the road driver installs, then the real bundle comes back
// and its main executable runs one command per process.
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <string>

#include <nlohmann/json.hpp>

#include "TalvoMac/routing/SoftwareProxy.hpp"
#include "TalvoMac/runtime/InstanceLock.hpp"
#include "platform/ServiceManager.hpp"
#include "tests/e2e/OwnerActions.hpp"
#include "tests/e2e/RoadFixture.hpp"

namespace talvo::e2e {
namespace {

// A second account, uid 502, created only by addOtherUser and removed again in TearDown.
constexpr uid_t otherUid = 502;
const std::string otherName = "talvo-other";
const std::string otherHome = "/Users/talvo-other";
const std::string lockSentence = "已有安装或维护窗口正在运行，请切换到原窗口。";
const std::string otherUserSentence = "请使用安装 Talvo IP 时的 Mac 账号。若尚未完成安装，请先运行安装包。";

struct Printed {
    // Stays -1 when a Printed is default-built and the command never runs.
    int status = -1;
    nlohmann::json object;
    std::string output;
};

class SupportCommandRoadTest : public RoadTest {
protected:
    void SetUp() override {
        RoadTest::SetUp();
        // Returning on a fatal failure matters because an ASSERT in the base SetUp only leaves the
        // base method.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(driver("install", first).value("outcome", ""), "done");
        // The real app, as the installer leaves it, in place of the driver.
        ASSERT_EQ(run("rm -rf " + shellQuote(app) + " && cp -a " + shellQuote(originalApp) + " " + shellQuote(app))
                      .status,
                  0);
        // The core ran from the driver bundle's copy, now deleted; the
        // installer's restart puts the real bundle's one in its place.
        const pid_t driverCore = waitForListener(7890, 10);
        // The installer script's restart; the loop then waits up to 20 seconds, checking every 50
        // ms, for a listener on 7890 whose pid differs from the driver bundle's core.
        ASSERT_EQ(run("/bin/sh " + shellQuote(script) + " restart").status, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((listenerPid(7890) == 0 || listenerPid(7890) == driverCore) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_NE(listenerPid(7890), driverCore);
        ASSERT_NE(waitForListener(7890, 10), 0);
    }

    void TearDown() override {
        if (::geteuid() == 0 && !IsSkipped()) {
            writeSetting("approval", "automatic");
            run("launchctl approve " + std::string(connectionTarget) + " 2>/dev/null");
            asOwner([](const PrivateFiles& files) { SoftwareProxy().disable(files); });
            if (addedOther) {
                restoreAccounts();
            }
        }
        RoadTest::TearDown();
    }

    Printed command(const std::string& option, uid_t uid = ownerUid) {
        const CommandResult result = run(shellQuote(driverPath) + " " + option, uid);
        // Parsing with exceptions off yields a discarded value on bad output; it is replaced by an
        // empty object so later value() calls do not throw, while the EXPECT records the failure.
        Printed printed{result.status, nlohmann::json::parse(result.output, nullptr, false), result.output};
        EXPECT_TRUE(printed.object.is_object()) << option << ": " << result.output;
        if (!printed.object.is_object()) {
            printed.object = nlohmann::json::object();
        }
        return printed;
    }

    // A second account with a home of its own, gone after the test.
    void addOtherUser() {
        passwdBefore = test::readFile("/etc/passwd");
        groupBefore = test::readFile("/etc/group");
        // Set before the files change, so TearDown restores them even if a later step fails.
        addedOther = true;
        std::ofstream(std::string("/etc/passwd"), std::ios::app)
            << otherName << ":x:" << otherUid << ":" << otherUid << "::" << otherHome << ":/bin/sh\n";
        std::ofstream(std::string("/etc/group"), std::ios::app) << otherName << ":x:" << otherUid << ":\n";
        ASSERT_EQ(run("install -d -m 750 -o " + std::to_string(otherUid) + " -g " + std::to_string(otherUid) + " " +
                      shellQuote(otherHome))
                      .status,
                  0);
    }

    void restoreAccounts() {
        run("rm -rf " + shellQuote(otherHome));
        // Truncating and writing the snapshots puts back exactly the files as they were before the
        // account was added.
        std::ofstream(std::string("/etc/passwd"), std::ios::trunc) << passwdBefore;
        std::ofstream(std::string("/etc/group"), std::ios::trunc) << groupBefore;
    }

    bool addedOther = false;
    std::string passwdBefore;
    std::string groupBefore;
};

TEST_F(SupportCommandRoadTest, StatusAndCheckOfTheInstalledConnection) {
    auto printed = command("--connection-status");
    EXPECT_EQ(printed.status, 0) << printed.output;
    EXPECT_EQ(printed.object.value("status", ""), "observed");
    EXPECT_EQ(printed.object.value("background", -1), 1) << printed.output;
    EXPECT_EQ(printed.object.value("ownedListener", false), true) << printed.output;
    EXPECT_EQ(printed.object.value("applicationTraffic", ""), "not_observed");
    EXPECT_NE(printed.object.value("version", "unknown"), "unknown");

    printed = command("--check-connection");
    EXPECT_EQ(printed.status, 0) << printed.output;
    EXPECT_EQ(printed.object.value("status", ""), "observed") << printed.output;
    EXPECT_EQ(printed.object.value("ownedListener", false), true);

    // Another account, with a connection item of its own, is refused as not
    // the installing one.
    addOtherUser();
    ASSERT_EQ(asUser(otherUid,
                     [this] {
                         try {
                             // The other account stores the first record as its own active item,
                             // so it is refused as not the installing account, not for lacking an
                             // item.
                             CredentialStore().write(bytesOf(recordOf(first)), CredentialStore::activeAccount);
                             return 0;
                         } catch (...) {
                             return 1;
                         }
                     }),
              0);
    printed = command("--check-connection", otherUid);
    EXPECT_EQ(printed.status, 1) << printed.output;
    EXPECT_EQ(printed.object, (nlohmann::json{{"status", "error"}, {"message", otherUserSentence}}));
}

TEST_F(SupportCommandRoadTest, TheSoftwareConnectionOnAndOffAndBlockedByAnOpenWindow) {
    // A window open elsewhere holds the lock: nothing changes.
    {
        int ready[2];
        int release[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(release), 0);
        const pid_t holder = ::fork();
        // The child takes the instance lock as the owner, writes one byte on ready, then blocks
        // reading release until the read returns 0 at EOF.
        if (holder == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int status = asUser(ownerUid, [&] {
                try {
                    const InstanceLock lock{PrivateFiles(PrivateFiles::userRoot())};
                    char byte = 1;
                    if (::write(ready[1], &byte, 1) != 1) {
                        return 1;
                    }
                    // Until the test closes its end.
                    while (::read(release[0], &byte, 1) > 0) {
                    }
                    return 0;
                } catch (...) {
                    return 1;
                }
            });
            ::_exit(status);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char byte = 0;
        pollfd waiting{ready[0], POLLIN, 0};
        // Waits up to 30000 ms for the ready byte; the command runs only while the lock is known
        // to be held.
        const bool held = ::poll(&waiting, 1, 30000) == 1 && ::read(ready[0], &byte, 1) == 1;
        const auto configurationBefore = privateFile("config.json");
        Printed printed;
        if (held) {
            printed = command("--enable-software");
        }
        ::close(release[1]);
        ::close(ready[0]);
        int status = 0;
        ::waitpid(holder, &status, 0);
        ASSERT_TRUE(held);
        EXPECT_EQ(printed.status, 1) << printed.output;
        EXPECT_EQ(printed.object, (nlohmann::json{{"status", "error"}, {"message", lockSentence}}));
        EXPECT_EQ(privateFile("config.json"), configurationBefore);
        // No listener on 7891 shows the refused enable started no software core.
        EXPECT_EQ(listenerPid(7891), 0);
    }

    // With the lock gone, the same command goes through.
    auto printed = command("--enable-software");
    EXPECT_EQ(printed.status, 0) << printed.output;
    EXPECT_EQ(printed.object.value("ownedListener", false), true) << printed.output;
    EXPECT_EQ(printed.object.value("softwareOwnedListener", false), true) << printed.output;
    EXPECT_EQ(printed.object.value("softwareSettingsApplied", false), true) << printed.output;
    printed = command("--connection-status");
    EXPECT_EQ(printed.object.value("softwareOwnedListener", false), true) << printed.output;
    EXPECT_EQ(printed.object.value("softwareSettingsApplied", false), true) << printed.output;

    printed = command("--disable-software");
    EXPECT_EQ(printed.status, 0) << printed.output;
    EXPECT_EQ(printed.object.value("softwareSettingsApplied", true), false) << printed.output;
}

TEST_F(SupportCommandRoadTest, RestoreBackgroundAndItsApproval) {
    const pid_t before = waitForListener(7890, 10);
    auto printed = command("--restore-background");
    EXPECT_EQ(printed.status, 0) << printed.output;
    EXPECT_EQ(printed.object.value("status", ""), "observed") << printed.output;
    EXPECT_EQ(printed.object.value("background", -1), 1) << printed.output;
    // The status is taken right after the restart, perhaps before the new
    // core listens; a later one finds it.
    const pid_t restarted = printedPid(connectionTarget);
    EXPECT_NE(restarted, before);
    EXPECT_EQ(waitForListener(7890, 10), restarted);
    EXPECT_EQ(command("--connection-status").object.value("ownedListener", false), true);

    // Loaded again while the sandbox holds new registrations for approval.
    ASSERT_EQ(run("launchctl bootout " + std::string(connectionTarget)).status, 0);
    writeSetting("approval", "hold");
    printed = command("--restore-background");
    EXPECT_EQ(printed.status, 3) << printed.output;
    EXPECT_EQ(printed.output, "{\"status\":\"requires_approval\"}\n");
    EXPECT_EQ(command("--connection-status").object.value("background", -1), 2);
}

TEST_F(SupportCommandRoadTest, EnableMenuRegistersTheLoginItemOnce) {
    ASSERT_EQ(asUser(ownerUid,
                     [] {
                         try {
                             // Errors are ignored so the test starts unregistered whether or not
                             // the login item existed.
                             LaunchdServiceManager().unregisterService(ServiceKind::mainApp, "");
                         } catch (const ServiceManagementError&) {
                         }
                         return 0;
                     }),
              0);
    auto printed = command("--enable-menu");
    EXPECT_EQ(printed.status, 0) << printed.output;
    EXPECT_EQ(printed.object.value("status", ""), "observed") << printed.output;
    EXPECT_EQ(loginItemStatus(), 1);
    // A second call must also succeed and keep status 1, with no error for an item that is already
    // registered.
    printed = command("--enable-menu");
    EXPECT_EQ(printed.status, 0) << printed.output;
    EXPECT_EQ(loginItemStatus(), 1);
}

TEST_F(SupportCommandRoadTest, EnableMenuWhileTheLoginItemAwaitsApproval) {
    writeSetting("approval", "hold");
    ASSERT_EQ(asUser(ownerUid,
                     [] {
                         try {
                             LaunchdServiceManager().unregisterService(ServiceKind::mainApp, "");
                         } catch (const ServiceManagementError&) {
                         }
                         // Registered while approval is held, so the item starts in status 2.
                         LaunchdServiceManager().registerService(ServiceKind::mainApp, "");
                         return 0;
                     }),
              0);
    ASSERT_EQ(loginItemStatus(), 2);
    // The register goes through and the item keeps waiting for the user:
    // the status object, no failure.
    const auto printed = command("--enable-menu");
    EXPECT_EQ(printed.status, 0) << printed.output;
    EXPECT_EQ(printed.object.value("status", ""), "observed") << printed.output;
    // An item still waiting for approval is reported through the status object with no message.
    EXPECT_EQ(printed.object.count("message"), 0u) << printed.output;
    EXPECT_EQ(loginItemStatus(), 2);
}

}  // namespace
}  // namespace talvo::e2e
