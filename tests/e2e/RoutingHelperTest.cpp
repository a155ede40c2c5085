// The routing helper as root under the stand-in service manager, driven by a
// stand-in for the app signed as the app: requests over the channel, the
// apply flow that starts the routing core with its interface, and removal.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// As the console user: the genuine app whose code a program of its user
// changed, or which a tracer holds, is refused; the app itself is served.
TEST_F(RoutingHelperTest, AppWithChangedCodeOrUnderATracerIsRefused) {
    const std::string home(ownerHome);
    const std::string tracer = home + "/tracer";
    const std::string writer = home + "/writer.so";
    for (const auto& [from, to] : {std::pair{TALVO_E2E_TRACER, tracer}, std::pair{TALVO_E2E_CODE_WRITER, writer}}) {
        ASSERT_EQ(run("cp " + shellQuote(from) + " " + shellQuote(to) + " && chown " + std::to_string(ownerUid) + " " +
                      shellQuote(to) + " && chmod 0755 " + shellQuote(to))
                      .status,
                  0);
    }
    const std::string status = shellQuote(driverPath) + " status";
    const struct Case {
        std::string name;
        std::string command;
    } cases[] = {
        {"code written at the exec stop, tracer gone", shellQuote(tracer) + " poke " + status},
        {"code written at the exec stop, tracer attached", shellQuote(tracer) + " poke-stay " + status},
        {"run under a tracer", shellQuote(tracer) + " stay " + status},
        {"code written by a preloaded library that unmapped itself", "LD_PRELOAD=" + shellQuote(writer) + " " + status},
    };
    for (const Case& item : cases) {
        const CommandResult result = run(item.command, ownerUid);
        EXPECT_NE(result.output.find(R"("error":"unavailable")"), std::string::npos) << item.name << ": " << result.output;
    }
    EXPECT_EQ(driver("status").value("outcome", ""), "done");
    run("rm -f " + shellQuote(tracer) + " " + shellQuote(writer));
}

// A library of the console user's, preloaded into the app, connects and
// sends a status request, then makes the process execute the system's cat,
// which reads the reply. The helper is held by a tracer of root's right
// after it opened the app's executable and read its name, until the process
// runs cat: the file whose signature is checked is the app's, but the process
// no longer maps it, and it gets no reply.
TEST_F(RoutingHelperTest, AppThatExecutesAnotherProgramWhileItIsCheckedIsRefused) {
    const std::string home(ownerHome);
    const std::string library = home + "/exec-after-connect.so";
    const std::string go = home + "/go";
    const std::string output = home + "/exec.out";
    const std::string traced = home + "/stall.out";
    ASSERT_EQ(run("cp " + shellQuote(TALVO_E2E_EXEC_AFTER_CONNECT) + " " + shellQuote(library) + " && chown " +
                  std::to_string(ownerUid) + " " + shellQuote(library))
                  .status,
              0);
    const pid_t helper = printedPid("system/com.talvo.ip.routing.control");
    ASSERT_GT(helper, 0);
    ASSERT_EQ(run(shellQuote(TALVO_E2E_TRACER) + " stall-exe " + std::to_string(helper) + " " + shellQuote(go) +
                  " > " + shellQuote(traced) + " 2>&1 &")
                  .status,
              0);
    ASSERT_TRUE(pollFor(20, [&] { return fs::exists(traced) && !test::readFile(traced).empty(); }));
    ASSERT_EQ(test::readFile(traced), "tracing\n");
    const CommandResult result = run("TALVO_E2E_GO=" + shellQuote(go) + " TALVO_E2E_OUT=" + shellQuote(output) +
                                         " LD_PRELOAD=" + shellQuote(library) + " " + shellQuote(driverPath) + " status",
                                     ownerUid);
    ASSERT_TRUE(pollFor(30, [&] { return test::readFile(traced) != "tracing\n"; }));
    EXPECT_EQ(test::readFile(traced), "tracing\nstalled\n");
    EXPECT_TRUE(fs::exists(output)) << result.output;
    EXPECT_EQ(test::readFile(output), "");
    EXPECT_EQ(driver("status").value("outcome", ""), "done");
    run("rm -f " + shellQuote(library) + " " + shellQuote(go) + " " + shellQuote(output) + " " + shellQuote(traced));
}

// The signature record at the end of a signed file: the record, its length
// and the marker.
std::string signatureTail(const std::string& file) {
    const std::string bytes = test::readFile(file);
    std::uint64_t length = 0;
    for (int index = 7; index >= 0; --index) {
        length = (length << 8) | std::uint8_t(bytes[bytes.size() - 24 + std::size_t(index)]);
    }
    return bytes.substr(bytes.size() - 24 - length);
}

// Runs `loops` copies of `command` as the stranger, each again and again
// until `directory`/stop exists (at most 60 s); `directory`/done appears
// when all have ended.
void runAsStrangerUntilStopped(const std::string& directory, int loops, const std::string& command) {
    const std::string stop = directory + "/stop";
    const std::string loop = "end=$(($(date +%s) + 60)); while [ ! -e " + shellQuote(stop) +
                             " ] && [ $(date +%s) -lt $end ]; do " + command + "; done";
    ASSERT_EQ(run("(for i in $(seq " + std::to_string(loops) + "); do (" + loop + ") & done; wait; touch " +
                      shellQuote(directory + "/done") + ") > /dev/null 2>&1 &",
                  strangerUid)
                  .status,
              0);
}

void stopStranger(const std::string& directory) {
    run("touch " + shellQuote(directory + "/stop"));
    EXPECT_TRUE(pollFor(60, [&] { return fs::exists(directory + "/done"); }));
    run("rm -rf " + shellQuote(directory));
}

long linesIn(const std::string& file) {
    const std::string text = test::readFile(file);
    return std::count(text.begin(), text.end(), '\n');
}

std::string strangerDirectory() {
    const std::string directory = "/tmp/stranger";
    run("rm -rf " + shellQuote(directory) + " && mkdir -m 0755 " + shellQuote(directory) + " && chown " +
        std::to_string(strangerUid) + " " + shellQuote(directory));
    return directory;
}

// Another user's program, as large as a signed file may be and ending in a
// copy of the app's signature record, connects again and again: it is
// refused before any of it is hashed, and it never holds more than its
// share of the connections, so the app stays served.
TEST_F(RoutingHelperTest, AnotherUsersProgramsCannotKeepTheAppFromBeingServed) {
    const std::string directory = strangerDirectory();
    const std::string program = directory + "/program";
    fs::copy_file(TALVO_E2E_CHANNEL_PROBE, program);
    fs::resize_file(program, std::uintmax_t(128) << 20);
    std::ofstream(program, std::ios::binary | std::ios::app) << signatureTail(driverPath);
    ASSERT_EQ(run("chown " + std::to_string(strangerUid) + " " + shellQuote(program) + " && chmod 0755 " +
                  shellQuote(program))
                  .status,
              0);
    const std::string exchanged = directory + "/exchanged";
    ASSERT_EQ(run("touch " + shellQuote(exchanged) + " && chown " + std::to_string(strangerUid) + " " +
                  shellQuote(exchanged))
                  .status,
              0);
    runAsStrangerUntilStopped(directory, 24, shellQuote(program) + " exchange >> " + shellQuote(exchanged));
    // Under way: as many exchanges ended as there are copies.
    ASSERT_TRUE(pollFor(60, [&] { return linesIn(exchanged) >= 24; }));
    for (int attempt = 0; attempt < 5; ++attempt) {
        const nlohmann::json printed = driver("status");
        EXPECT_EQ(printed.value("outcome", ""), "done") << printed.dump();
    }
    EXPECT_EQ(test::readFile(exchanged).find("reply"), std::string::npos);
    stopStranger(directory);
}

// Another user runs the genuine app again and again and holds each stopped
// right after it connected, its request unsent: however many it holds, the
// app of the user at the console is served.
TEST_F(RoutingHelperTest, AnotherUsersHeldAppsCannotKeepTheAppFromBeingServed) {
    const std::string directory = strangerDirectory();
    const std::string tracer = directory + "/tracer";
    const std::string held = directory + "/held";
    ASSERT_EQ(run("cp " + shellQuote(TALVO_E2E_TRACER) + " " + shellQuote(tracer) + " && chmod 0755 " +
                  shellQuote(tracer) + " && touch " + shellQuote(held) + " && chown " + std::to_string(strangerUid) +
                  " " + shellQuote(tracer) + " " + shellQuote(held))
                  .status,
              0);
    constexpr int holders = 24;
    runAsStrangerUntilStopped(directory, holders,
                              shellQuote(tracer) + " hold 5 " + shellQuote(driverPath) + " status >> " + shellQuote(held));
    ASSERT_TRUE(pollFor(60, [&] { return linesIn(held) >= holders; })) << test::readFile(held);
    for (int attempt = 0; attempt < 5; ++attempt) {
        const nlohmann::json printed = driver("status");
        EXPECT_EQ(printed.value("outcome", ""), "done") << printed.dump();
    }
    stopStranger(directory);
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

// The app keeps running while an update replaces its bundle: its running
// executable is gone from disk, and it gets no routing service until it is
// started again (its own client refuses first; the helper would refuse an
// executable the kernel names as deleted, as the unlinked program above
// shows).
TEST_F(RoutingHelperTest, AppWhoseBundleWasReplacedWhileItRunsIsRefusedUntilStartedAgain) {
    const std::string home(ownerHome);
    const std::string go = home + "/go";
    const std::string output = home + "/replaced.out";
    ASSERT_EQ(run(shellQuote(driverPath) + " status-after " + shellQuote(go) + " > " + shellQuote(output) + " 2>&1 &",
                  ownerUid)
                  .status,
              0);
    ASSERT_TRUE(pollFor(20, [&] { return run("pgrep -u " + std::to_string(ownerUid) + " -x 'Talvo IP'").status == 0; }));
    const std::string aside = std::string(app) + ".replaced";
    ASSERT_EQ(run("mv " + shellQuote(app) + " " + shellQuote(aside) + " && cp -a " + shellQuote(aside) + " " +
                  shellQuote(app) + " && rm -rf " + shellQuote(aside) + " && touch " + shellQuote(go))
                  .status,
              0);
    ASSERT_TRUE(pollFor(40, [&] { return fs::exists(output) && !test::readFile(output).empty(); }));
    EXPECT_NE(test::readFile(output).find(R"("outcome":"failed")"), std::string::npos) << test::readFile(output);
    EXPECT_EQ(driver("status").value("outcome", ""), "done");
    run("rm -f " + shellQuote(go) + " " + shellQuote(output));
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
