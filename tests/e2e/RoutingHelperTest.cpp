// The routing helper as root under the stand-in service manager, driven by a
// stand-in for the app signed as the app: requests over the channel, the
// apply flow that starts the routing core with its interface, and removal.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "TalvoMac/routing/RoutingHelperClient.hpp"
#include "platform/SystemPaths.hpp"
#include "tests/e2e/RoutingDaemons.hpp"
#include "tests/e2e/SandboxSupport.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;

const std::string originalApp = "/Applications/Talvo IP.original";
const std::string driverPath = std::string(app) + "/Contents/MacOS/Talvo IP";
const std::string helperPath = std::string(app) + "/Contents/MacOS/TalvoRouting";

// Sends raw bytes to the channel as `uid` and returns the bytes that came
// back before the helper closed the connection.
std::string rawExchange(const std::string& request, uid_t uid) {
    test::TempDir directory;
    const std::string answerFile = (directory / "answer").string();
    ::chmod(directory.path().c_str(), 0777);
    const int status = asUser(uid, [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, std::string(paths::routingChannelSocket).c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return 3;
        }
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
            return 0;  // closed already
        }
        ::shutdown(fd, SHUT_WR);
        std::string answer;
        char buffer[4096];
        ssize_t count = 0;
        while ((count = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, std::size_t(count));
        }
        if (count < 0 && errno != ECONNRESET) {
            return 4;  // neither answered nor closed
        }
        FILE* out = std::fopen(answerFile.c_str(), "w");
        std::fwrite(answer.data(), 1, answer.size(), out);
        std::fclose(out);
        return 0;
    });
    EXPECT_EQ(status, 0);
    return fs::exists(answerFile) ? test::readFile(answerFile) : std::string();
}

class RoutingHelperTest : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // The driver's bundle replaces the app; the control daemon is
        // registered again so its helper is the one in that bundle.
        changeRoutingDaemon("unregister", RoutingHelperClient::controlDaemonPlist);
        ASSERT_EQ(run("mv " + shellQuote(app) + " " + shellQuote(originalApp)).status, 0);
        ASSERT_EQ(run("cp -a " + shellQuote(TALVO_E2E_ROUTING_DRIVER_BUNDLE) + " /Applications/ && chown -R 0:0 " +
                      shellQuote(app))
                      .status,
                  0);
        changeRoutingDaemon("register", RoutingHelperClient::controlDaemonPlist);
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (driver("status").value("outcome", "") == "done") {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "the routing helper does not answer";
    }

    void TearDown() override {
        if (::geteuid() != 0 || IsSkipped()) {
            return;
        }
        writeSetting("console-uid", std::to_string(ownerUid));
        changeRoutingDaemon("unregister", RoutingHelperClient::dataDaemonPlist);
        changeRoutingDaemon("unregister", RoutingHelperClient::controlDaemonPlist);
        run("rm -rf " + shellQuote(routingStore));
        run("rm -rf " + shellQuote(app) + " && mv " + shellQuote(originalApp) + " " + shellQuote(app));
        restartRoutingHelper();
    }

    static nlohmann::json driver(const std::string& command, uid_t uid = ownerUid) {
        const CommandResult result = run(shellQuote(driverPath) + " " + command, uid);
        const nlohmann::json printed = nlohmann::json::parse(result.output, nullptr, false);
        EXPECT_TRUE(printed.is_object()) << result.output;
        return printed.is_object() ? printed : nlohmann::json::object();
    }
};

TEST_F(RoutingHelperTest, StatusRoundTrip) {
    const nlohmann::json printed = driver("status");
    EXPECT_EQ(printed.value("outcome", ""), "done") << printed.dump();
    EXPECT_EQ(printed["status"], nlohmann::json({{"running", false}}));
}

TEST_F(RoutingHelperTest, ClientThatIsNotTheSignedAppIsClosedWithoutReply) {
    EXPECT_EQ(rawExchange(R"({"action":"status"})", ownerUid), "");
    EXPECT_EQ(rawExchange(R"({"action":"status"})", 0), "");
}

// As the console user: programs that are not the app, and the app running
// code of its user's, are refused while the app itself is served.
TEST_F(RoutingHelperTest, OnlyTheAppRunningOnlyItsOwnCodeIsServed) {
    const std::string home(ownerHome);
    const auto ownerCopy = [&](const std::string& from, const std::string& to) {
        ASSERT_EQ(run("cp " + shellQuote(from) + " " + shellQuote(to) + " && chown " + std::to_string(ownerUid) + " " +
                      shellQuote(to) + " && chmod 0755 " + shellQuote(to))
                      .status,
                  0);
    };
    const std::string probe = home + "/probe";
    ownerCopy(TALVO_E2E_CHANNEL_PROBE, probe);
    EXPECT_EQ(run(shellQuote(probe) + " exchange", ownerUid).output, "closed\n");

    // A program that unlinks its own executable, with a copy of the signed
    // bundle at the path the system then names for it.
    const std::string unlinked = home + "/unlinked";
    const std::string named = unlinked + " (deleted)";
    const std::string go = home + "/go";
    const std::string output = home + "/unlinked.out";
    ownerCopy(TALVO_E2E_CHANNEL_PROBE, unlinked);
    ASSERT_EQ(run(shellQuote(unlinked) + " exchange --unlink-self --after " + shellQuote(go) + " > " +
                      shellQuote(output) + " 2>&1 &",
                  ownerUid)
                  .status,
              0);
    ASSERT_TRUE(pollFor(20, [&] { return !fs::exists(unlinked); }));
    ASSERT_EQ(run("cp -a " + shellQuote(app) + " " + shellQuote(named) + " && chown -R " + std::to_string(ownerUid) +
                  " " + shellQuote(named) + " && touch " + shellQuote(go))
                  .status,
              0);
    ASSERT_TRUE(pollFor(40, [&] { return fs::exists(output) && !test::readFile(output).empty(); }));
    EXPECT_EQ(test::readFile(output), "closed\n");

    // The signed app itself, with a library of its user's preloaded.
    const std::string preloaded = home + "/preloaded.so";
    ownerCopy(TALVO_E2E_PRELOADED, preloaded);
    const CommandResult underPreload =
        run("LD_PRELOAD=" + shellQuote(preloaded) + " " + shellQuote(driverPath) + " status", ownerUid);
    EXPECT_NE(underPreload.output.find(R"("error":"unavailable")"), std::string::npos) << underPreload.output;

    EXPECT_EQ(driver("status").value("outcome", ""), "done");
    run("rm -rf " + shellQuote(probe) + " " + shellQuote(named) + " " + shellQuote(go) + " " + shellQuote(output) +
        " " + shellQuote(preloaded));
}

TEST_F(RoutingHelperTest, HeldConnectionsLeaveTheAppServed) {
    const std::string home(ownerHome);
    const std::string probe = home + "/probe";
    const std::string go = home + "/go";
    const std::string output = home + "/hold.out";
    ASSERT_EQ(run("cp " + shellQuote(TALVO_E2E_CHANNEL_PROBE) + " " + shellQuote(probe) + " && chmod 0755 " +
                  shellQuote(probe))
                  .status,
              0);
    ASSERT_EQ(run(shellQuote(probe) + " hold 64 --after " + shellQuote(go) + " > " + shellQuote(output) + " 2>&1 &",
                  ownerUid)
                  .status,
              0);
    ASSERT_TRUE(pollFor(40, [&] { return fs::exists(output) && !test::readFile(output).empty(); }));
    EXPECT_EQ(test::readFile(output), "closed 64\n");
    // While the 64 are still held by their program.
    EXPECT_EQ(driver("status").value("outcome", ""), "done");
    run("touch " + shellQuote(go));
    run("sleep 0.5; rm -f " + shellQuote(probe) + " " + shellQuote(go) + " " + shellQuote(output));
}

TEST_F(RoutingHelperTest, RunningHelperInstallsTheCoreAfterAnUpdateReplacedTheBundle) {
    // As an update does: the bundle the helper runs from goes, a new one takes its path.
    const std::string aside = std::string(app) + ".replaced";
    ASSERT_EQ(run("mv " + shellQuote(app) + " " + shellQuote(aside) + " && cp -a " + shellQuote(aside) + " " +
                  shellQuote(app) + " && rm -rf " + shellQuote(aside))
                  .status,
              0);
    const nlohmann::json prepared = driver("prepare");
    EXPECT_EQ(prepared.value("outcome", ""), "done") << prepared.dump();
    EXPECT_TRUE(fs::exists(fs::path(routingStore) / "core"));
}

TEST_F(RoutingHelperTest, UserNotAtTheConsoleIsUnavailable) {
    writeSetting("console-uid", "0");
    EXPECT_EQ(driver("status").value("error", ""), "unavailable");
}

TEST_F(RoutingHelperTest, ApplyRunsTheRoutingCoreAndRemovalLeavesNothing) {
    const nlohmann::json applied = driver("apply");
    ASSERT_EQ(applied.value("outcome", ""), "done") << applied.dump();
    EXPECT_TRUE(applied["status"].value("running", false));
    EXPECT_FALSE(applied["status"].contains("pending"));
    EXPECT_EQ(applied["status"]["current"]["ownerUID"], ownerUid);
    EXPECT_NE(run("/usr/sbin/netstat -rn -f inet").output.find("utun"), std::string::npos);
    EXPECT_EQ(routingDaemonStatus(RoutingHelperClient::dataDaemonPlist), ServiceStatus::enabled);

    // The routing core holds the lease: a second route mode cannot start, a
    // stage cannot change the store under it.
    EXPECT_EQ(run(shellQuote(helperPath) + " --route").status, 2);
    EXPECT_EQ(driver("stage").value("error", ""), "recovery");

    const nlohmann::json removed = driver("remove");
    ASSERT_EQ(removed.value("outcome", ""), "done") << removed.dump();
    EXPECT_EQ(routingDaemonStatus(RoutingHelperClient::dataDaemonPlist), ServiceStatus::notRegistered);
    EXPECT_EQ(routingDaemonStatus(RoutingHelperClient::controlDaemonPlist), ServiceStatus::notRegistered);
    expectNoSystemRouting();
}

TEST_F(RoutingHelperTest, CoreReplacedByALinkIsNotInstalled) {
    const std::string core = std::string(app) + "/Contents/Helpers/sing-box";
    // A bundle signed with the link in place, so that only the helper's own
    // check of the core stands in the way.
    ASSERT_EQ(run("mv " + shellQuote(core) + " /tmp/sing-box && ln -s /tmp/sing-box " + shellQuote(core) + " && " +
                  shellQuote(TALVO_CODESIGN_TOOL) + " sign --keys " + shellQuote(TALVO_SIGNING_DIRECTORY) +
                  " --identifier com.talvo.ip.prototype " + shellQuote(app))
                  .status,
              0);
    ASSERT_EQ(driver("status").value("outcome", ""), "done");
    EXPECT_EQ(driver("prepare").value("error", ""), "unavailable");
    EXPECT_FALSE(fs::exists(fs::path(routingStore) / "core"));
    EXPECT_FALSE(fs::exists(fs::path(routingStore) / "core.next"));
    run("rm -f /tmp/sing-box");
}

TEST_F(RoutingHelperTest, HelperStartedByAnotherUserThanRootExits2) {
    EXPECT_EQ(run(shellQuote(helperPath), ownerUid).status, 2);
    EXPECT_EQ(run(shellQuote(helperPath) + " --route", ownerUid).status, 2);
}

}  // namespace
}  // namespace talvo::e2e
