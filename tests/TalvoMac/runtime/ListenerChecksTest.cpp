/*
 * Tests ListenerChecks, which confirms through lsof, ps and launchctl that a local port is served
 * by the daemon's core, checks that a port is free, waits for a port to be released and runs a
 * curl probe through the verified listener. The fixture hands it a Host whose process runner is
 * scripted, whose clock moves only when a tool answer or a pause advances it, and whose listening
 * check counts looks, so deadlines and pauses can be traced exactly. Every refusal is read as its
 * fixed sentence through sentenceOf; a few tests use real loopback sockets and the real lsof.
 */
#include "TalvoMac/runtime/ListenerChecks.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "core/Cancellation.hpp"
#include "tests/support/LoopbackPort.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "tests/support/ScriptedProcessRunner.hpp"
#include "tests/support/UserFacingTesting.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::sentenceOf;
using Call = test::ScriptedProcessRunner::Call;

const std::string timedOut = "进程归属检查超时；未修改网络。";
const std::string unconfirmed = "无法确认本机连接属于 Talvo IP；未操作其他程序。";
const std::string occupied = "本机连接被其他程序占用；未关闭或替换任何程序。";
const std::string unverified = "当前本机连接不属于已核实的 Talvo IP 服务；未修改网络。";
const std::string portUncheckable = "无法检查本机连接端口。错误编号 QTX-M105。";
const std::string portInUse = "本机连接端口正在使用，请联系服务方协助。错误编号 QTX-M105。";
const std::string identityChanged = "检测期间代理进程身份变化，结果不能判定为通过；未操作任何进程。";

// Host.core is set to this path, and only a ps answer naming exactly it counts as the daemon's
// core.
const std::string core = "/Applications/Talvo IP.app/Contents/Helpers/sing-box";
const std::string started = "Mon Jan  6 10:11:12 2025";
const std::string psLine = started + " " + core + "\n";
// The launchctl print output names pid 812 on its own indented line, which the checks take as the
// job's process.
const std::string launchctlPrint =
    "system/com.talvo.ip.connection = {\n\tactive count = 1\n\tstate = running\n\n\truns = 1\n\tpid = 812\n}\n";
// The identity verifiedListener returns: the pid, a "|", then the ps start time and command path
// joined by a space.
const std::string identity = "812|" + started + " " + core;

// Port checks with scripted tools, a clock that moves only when told, and
// pauses that move it.
class ListenerChecksTest : public ::testing::Test {
protected:
    // Each call builds a fresh ListenerChecks over the fixture's current runner, clock and
    // counters, so replacing runner within a test takes effect at the next checks().
    ListenerChecks checks() {
        ListenerChecks::Host host;
        host.run = runner.runner();
        host.core = core;
        host.uptime = [this] { return now; };
        // A pause records its length and moves the clock by it before honouring the stop token, so
        // a stop during a pause still counts the pause.
        host.pause = [this](double seconds, std::stop_token stop) {
            pauses.push_back(seconds);
            now += seconds;
            throwIfCancelled(stop);
        };
        host.echoAddress = "https://ipecho.example/";
        // Only port 7890 is expected here; a listener is seen from look number listenerFromLook
        // on, counting from one.
        host.listening = [this](std::uint16_t port) {
            EXPECT_EQ(port, 7890);
            return ++looks >= listenerFromLook;
        };
        return ListenerChecks(std::move(host));
    }

    // The tool's answer after `seconds` of its time.
    test::ScriptedProcessRunner::Answer takes(double seconds, std::int32_t status, std::string output) {
        // Moving the clock inside the answer stands for the tool's run time, which the next tool's
        // deadline must account for.
        return [=, this](const Call&) {
            now += seconds;
            return CommandResult{status, bytesOf(output)};
        };
    }

    // lsof, ps and launchctl answering for the daemon's core as pid 812.
    void answerVerifiedListener(const std::string& ps = psLine) {
        // lsof in -F form: a p line gives the pid, f the descriptor and n the address.
        runner.answer(0, "p812\nf7\nn127.0.0.1:7890\n");
        runner.answer(0, ps);
        runner.answer(0, launchctlPrint);
    }

    test::ScriptedProcessRunner runner;
    double now = 1000;
    std::vector<double> pauses;
    // Looks at 127.0.0.1:7890 so far, and the first that finds a listener.
    int looks = 0;
    int listenerFromLook = 1000000;
};

// A port of this machine that nothing uses at the moment.
std::uint16_t freePort() {
    return test::bindLoopbackPort().number;
}

// A socket listening on 127.0.0.1 at a port of the system's choice.
class Listener {
public:
    // Listens with a backlog of one on the bound loopback socket; a failure throws so the test
    // cannot pass on a socket that is not listening.
    Listener() : bound_(test::bindLoopbackPort()) {
        if (::listen(bound_.socket.get(), 1) != 0) {
            throw std::runtime_error("cannot listen");
        }
    }
    std::uint16_t port() const { return bound_.number; }
    // Resetting the socket closes it, so later checks see the port free.
    void close() { bound_.socket.reset(); }

private:
    test::LoopbackPort bound_;
};

TEST_F(ListenerChecksTest, VerifiesTheDaemonsCoreWithTheSystemTools) {
    answerVerifiedListener();
    // The job label goes to launchctl print unchanged, and 4 is the deadline in seconds that the
    // three tools share.
    EXPECT_EQ(checks().verifiedListener(7890, "system/com.talvo.ip.connection", 4), identity);
    ASSERT_EQ(runner.calls.size(), 3u);
    EXPECT_EQ(runner.calls[0].executable, "/usr/sbin/lsof");
    EXPECT_EQ(runner.calls[0].arguments, (std::vector<std::string>{"-nP", "-a", "-iTCP:7890", "-sTCP:LISTEN", "-Fpn"}));
    EXPECT_EQ(runner.calls[1].executable, "/bin/ps");
    EXPECT_EQ(runner.calls[1].arguments, (std::vector<std::string>{"-p", "812", "-o", "lstart=", "-o", "comm="}));
    EXPECT_EQ(runner.calls[2].executable, "/bin/launchctl");
    EXPECT_EQ(runner.calls[2].arguments, (std::vector<std::string>{"print", "system/com.talvo.ip.connection"}));
    for (const Call& call : runner.calls) {
        // Output is captured for every tool, since each answer is parsed.
        EXPECT_TRUE(call.captureOutput);
    }
}

TEST_F(ListenerChecksTest, JudgesWhatTheToolsSay) {
    struct Case {
        const char* what;
        std::int32_t lsofStatus;
        std::string lsof;
        std::string ps = psLine;
        std::int32_t psStatus = 0;
        std::string launchctl = launchctlPrint;
        std::int32_t launchctlStatus = 113 - 113;
        // The identity, none for nothing listening, or the sentence.
        std::variant<std::optional<std::string>, std::string> outcome = std::optional(identity);
    };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"nothing listens", 1, "", psLine, 0, launchctlPrint, 0, none},
        {"lsof status 1 with output", 1, "p812\n", psLine, 0, launchctlPrint, 0, unconfirmed},
        {"lsof failed", 2, "", psLine, 0, launchctlPrint, 0, unconfirmed},
        {"the daemon's core", 0, "p812\nf7\nn127.0.0.1:7890\n"},
        {"a line that is no pid is skipped", 0, "pabc\np812\nn127.0.0.1:7890\n"},
        {"two processes", 0, "p812\nn127.0.0.1:7890\np813\nn127.0.0.1:7890\n", psLine, 0, launchctlPrint, 0, occupied},
        {"no process", 0, "n127.0.0.1:7890\n", psLine, 0, launchctlPrint, 0, occupied},
        {"also on IPv6", 0, "p812\nn127.0.0.1:7890\nn[::1]:7890\n", psLine, 0, launchctlPrint, 0, occupied},
        {"on every address", 0, "p812\nn*:7890\n", psLine, 0, launchctlPrint, 0, occupied},
        {"on another address", 0, "p812\nn192.168.1.2:7890\n", psLine, 0, launchctlPrint, 0, occupied},
        {"another port's name", 0, "p812\nn127.0.0.1:78901\n", psLine, 0, launchctlPrint, 0, occupied},
        {"a core of another bundle", 0, "p812\nn127.0.0.1:7890\n",
         started + " /Users/x/Talvo IP.app/Contents/Helpers/sing-box-old\n", 0, launchctlPrint, 0, unverified},
        {"ps failed", 0, "p812\nn127.0.0.1:7890\n", psLine, 1, launchctlPrint, 0, unverified},
        {"the job runs another pid", 0, "p812\nn127.0.0.1:7890\n", psLine, 0, "{\n\tpid = 813\n}\n", 0, unverified},
        {"the job's pid only begins alike", 0, "p812\nn127.0.0.1:7890\n", psLine, 0, "{\n\tpid = 8120\n}\n", 0,
         unverified},
        {"pid inside another line", 0, "p812\nn127.0.0.1:7890\n", psLine, 0, "{\n\tparent pid = 812\n}\n", 0,
         unverified},
        {"the job is not loaded", 0, "p812\nn127.0.0.1:7890\n", psLine, 0, "", 113, unverified},
        {"pid line without indentation", 0, "p812\nn127.0.0.1:7890\n", psLine, 0, "pid = 812", 0,
         std::optional(identity)},
    };
    for (const Case& c : cases) {
        // A fresh runner per case; its answers are consumed in order: lsof, ps, launchctl.
        runner = test::ScriptedProcessRunner();
        runner.answer(c.lsofStatus, c.lsof);
        runner.answer(c.psStatus, c.ps);
        runner.answer(c.launchctlStatus, c.launchctl);
        std::optional<std::string> result;
        const auto sentence = sentenceOf([&] { result = checks().verifiedListener(7890, "system/x", 4); });
        if (const auto* expected = std::get_if<std::string>(&c.outcome)) {
            EXPECT_EQ(sentence, *expected) << c.what;
        } else {
            EXPECT_EQ(sentence, std::nullopt) << c.what;
            EXPECT_EQ(result, std::get<std::optional<std::string>>(c.outcome)) << c.what;
        }
        // ps and launchctl both run before either is judged, and only when
        // lsof named one process on the loopback address.
        const bool toolsAsked = runner.calls.size() == 3;
        EXPECT_EQ(toolsAsked, c.lsofStatus == 0 && sentence != occupied) << c.what;
    }
}

TEST_F(ListenerChecksTest, TheToolsShareOneDeadline) {
    // Worked deadline: lsof gets the full 4 s and uses 1.5, leaving ps 2.5; ps uses 0.5, leaving
    // launchctl 2.0.
    runner.answer(takes(1.5, 0, "p812\nn127.0.0.1:7890\n"));
    runner.answer(takes(0.5, 0, psLine));
    runner.answer(takes(0.1, 0, launchctlPrint));
    EXPECT_EQ(checks().verifiedListener(7890, "system/com.talvo.ip.connection", 4), identity);
    ASSERT_EQ(runner.calls.size(), 3u);
    EXPECT_DOUBLE_EQ(runner.calls[0].timeout, 4.0);
    EXPECT_DOUBLE_EQ(runner.calls[1].timeout, 2.5);
    EXPECT_DOUBLE_EQ(runner.calls[2].timeout, 2.0);

    // Used up by lsof: neither ps nor launchctl starts.
    runner = test::ScriptedProcessRunner();
    // An lsof that uses all 4 s leaves nothing, so the check times out before ps starts.
    runner.answer(takes(4.0, 0, "p812\nn127.0.0.1:7890\n"));
    EXPECT_EQ(sentenceOf([&] { checks().verifiedListener(7890, "system/com.talvo.ip.connection", 4); }), timedOut);
    EXPECT_EQ(runner.calls.size(), 1u);

    runner = test::ScriptedProcessRunner();
    // With a zero deadline no tool is started at all.
    EXPECT_EQ(sentenceOf([&] { checks().verifiedListener(7890, "system/com.talvo.ip.connection", 0); }), timedOut);
    EXPECT_TRUE(runner.calls.empty());
}

// ps, then launchctl, never side by side: ps gives launchctl a while to
// start beside it, which it must not. A failing ps passes on its own failure
// and a ps that leaves no time times the check out, both before launchctl
// starts.
TEST_F(ListenerChecksTest, PsAndLaunchctlRunOneAfterTheOther) {
    enum class PsEnds { normally, failing, pastTheDeadline };
    const struct {
        PsEnds ps;
        std::optional<std::string> sentence;
    } cases[] = {
        {PsEnds::normally, std::nullopt},
        {PsEnds::failing, "诊断响应超出上限，已停止。"},
        {PsEnds::pastTheDeadline, timedOut},
    };
    for (const auto& c : cases) {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> events;
        double clock = 1000;
        ListenerChecks::Host host;
        host.core = core;
        // Clock and events share one mutex, so reading the clock and recording a tool call never
        // race.
        host.uptime = [&] {
            const std::lock_guard lock(mutex);
            return clock;
        };
        host.run = [&](const fs::path& executable, const std::vector<std::string>&, bool, double,
                       std::stop_token) -> CommandResult {
            std::unique_lock lock(mutex);
            const std::string tool = executable.filename().string();
            events.push_back(tool);
            changed.notify_all();
            if (tool == "lsof") {
                return {0, bytesOf("p812\nn127.0.0.1:7890\n")};
            }
            if (tool == "launchctl") {
                return {0, bytesOf(launchctlPrint)};
            }
            // ps waits up to 200 ms with the mutex released, giving a launchctl started beside it
            // the chance to record itself; the predicate ends the wait early if it does, and the
            // events would then show launchctl before "ps ended".
            changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return events.back() != "ps"; });
            events.push_back("ps ended");
            // A failing ps throws its own sentence, which must reach the caller unchanged.
            if (c.ps == PsEnds::failing) {
                throw UserFacingError("诊断响应超出上限，已停止。");
            }
            if (c.ps == PsEnds::pastTheDeadline) {
                // Moving the clock by 4 uses up the whole deadline while ps runs, so launchctl
                // must not start afterwards.
                clock += 4;
            }
            return {0, bytesOf(psLine)};
        };
        std::optional<std::string> identityFound;
        const auto sentence = sentenceOf(
            [&] { identityFound = ListenerChecks(host).verifiedListener(7890, "system/com.talvo.ip.connection", 4); });
        EXPECT_EQ(sentence, c.sentence);
        const std::lock_guard lock(mutex);
        if (!c.sentence) {
            EXPECT_EQ(identityFound, identity);
            EXPECT_EQ(events, (std::vector<std::string>{"lsof", "ps", "ps ended", "launchctl"}));
        } else {
            EXPECT_EQ(events, (std::vector<std::string>{"lsof", "ps", "ps ended"}));
        }
    }
}

TEST_F(ListenerChecksTest, RunnerFailuresPassUnchanged) {
    const std::string capped = "诊断响应超出上限，已停止。";
    // A runner that throws a UserFacingError has its sentence passed through verifiedListener
    // unchanged.
    runner.answer([&](const Call&) -> CommandResult { throw UserFacingError(capped); });
    EXPECT_EQ(sentenceOf([&] { checks().verifiedListener(7890, "system/com.talvo.ip.connection", 4); }), capped);
}

TEST_F(ListenerChecksTest, APortIsFreeOnlyWhenNoOneListensAndItCanBeBound) {
    // A port that is free at the moment is used because checkLocalPort also tries to bind it after
    // lsof's answer.
    const std::uint16_t port = freePort();
    const std::string p = std::to_string(port);
    struct Case {
        const char* what;
        std::int32_t status;
        std::string output;
        std::optional<std::string> sentence;
    };
    const Case cases[] = {
        {"nothing listens", 1, "", std::nullopt},
        {"only another address", 0, "p1\nf3\nn192.168.1.2:" + p + "\n", std::nullopt},
        {"loopback listener", 0, "p1\nf3\nn127.0.0.1:" + p + "\n", portInUse},
        {"wildcard listener", 0, "p1\nf3\nn192.168.1.2:" + p + "\nn*:" + p + "\n", portInUse},
        {"status 0 without an address", 0, "p1\n", portUncheckable},
        {"status 0 without output", 0, "", portUncheckable},
        {"status 1 with output", 1, "n127.0.0.1:" + p + "\n", portUncheckable},
        {"lsof failed", 2, "", portUncheckable},
    };
    for (const Case& c : cases) {
        runner = test::ScriptedProcessRunner();
        runner.answer(c.status, c.output);
        EXPECT_EQ(sentenceOf([&] { checks().checkLocalPort(port, 3); }), c.sentence) << c.what;
        ASSERT_EQ(runner.calls.size(), 1u);
        EXPECT_EQ(runner.calls[0].executable, "/usr/sbin/lsof");
        // This check asks lsof only for IPv4 TCP listeners, in -Fn form, with the given limit as
        // the tool's timeout.
        EXPECT_EQ(runner.calls[0].arguments,
                  (std::vector<std::string>{"-nP", "-a", "-i4TCP:" + p, "-sTCP:LISTEN", "-Fn"}));
        EXPECT_EQ(runner.calls[0].timeout, 3.0);
    }
}

TEST_F(ListenerChecksTest, TheBindTestCatchesAListenerLsofDidNotReport) {
    Listener listener;
    // lsof says nothing listens, yet the port is held by the listening socket; the bind attempt
    // catches it and reports EADDRINUSE in the sentence.
    runner.answer(1, "");
    EXPECT_EQ(
        sentenceOf([&] { checks().checkLocalPort(listener.port(), 3); }),
        "本机连接端口暂不可用（系统错误 " + std::to_string(EADDRINUSE) + "）。请联系服务方协助。错误编号 QTX-M105。");
    listener.close();
    runner.answer(1, "");
    EXPECT_EQ(sentenceOf([&] { checks().checkLocalPort(listener.port(), 3); }), std::nullopt);
}

TEST_F(ListenerChecksTest, WithTheRealLsofAListenerIsSeenAndItsEndNoticed) {
    const fs::path lsof = "/usr/bin/lsof";
    if (!fs::exists(lsof)) {
        GTEST_SKIP() << "lsof is not installed (scripts/setup installs it)";
    }
    ListenerChecks::Host host;
    // Only run is set, and it ignores the executable the checks ask for and runs the lsof path
    // above instead.
    host.run = [&](const fs::path&, const std::vector<std::string>& arguments, bool capture, double timeout,
                   std::stop_token stop) { return runProcess(lsof, arguments, capture, timeout, stop); };
    const ListenerChecks real(host);
    Listener listener;
    EXPECT_EQ(sentenceOf([&] { real.checkLocalPort(listener.port(), 10); }), portInUse);
    listener.close();
    EXPECT_EQ(sentenceOf([&] { real.checkLocalPort(listener.port(), 10); }), std::nullopt);
}

TEST_F(ListenerChecksTest, WaitingForAPortThatStaysBusyTriesForThreeSeconds) {
    // A hundred busy answers, more than the wait can use; each takes 0.05 s.
    for (int attempt = 0; attempt < 100; ++attempt) {
        runner.answer(takes(0.05, 0, "n127.0.0.1:7890\n"));
    }
    EXPECT_EQ(sentenceOf([&] { checks().waitForPortRelease(); }), portInUse);
    const std::size_t attempts = runner.calls.size();
    // Each round costs 0.05 s for lsof and 0.15 s of pause, so a 3 s window fits about 15 rounds,
    // hence the bounds 14 to 16 and one pause fewer than attempts.
    EXPECT_GE(attempts, 14u);
    EXPECT_LE(attempts, 16u);
    EXPECT_EQ(pauses, std::vector<double>(attempts - 1, 0.15));
    EXPECT_DOUBLE_EQ(runner.calls.front().timeout, 3.0);
    EXPECT_LE(now, 1000 + 3.0 + 0.05);
    for (const Call& call : runner.calls) {
        // Every lsof's timeout stays at or above 0.05 s even as the window runs out.
        EXPECT_GE(call.timeout, 0.05);
    }
}

TEST_F(ListenerChecksTest, WaitingEndsWhenThePortIsReleased) {
    const std::uint16_t port = freePort();
    // Loopback, then every address, then nothing listening: the wait ends at the third answer
    // after two pauses.
    runner.answer(takes(0.05, 0, "n127.0.0.1:" + std::to_string(port) + "\n"));
    runner.answer(takes(0.05, 0, "n*:" + std::to_string(port) + "\n"));
    runner.answer(takes(0.05, 1, ""));
    EXPECT_NO_THROW(checks().waitForPortRelease({}, port));
    EXPECT_EQ(runner.calls.size(), 3u);
    EXPECT_EQ(pauses.size(), 2u);
}

TEST_F(ListenerChecksTest, WaitingStopsAtOnceWhenCancelled) {
    std::stop_source stop;
    runner.answer(takes(0.05, 0, "n127.0.0.1:7890\n"));
    // The second answer requests the stop and throws TaskCancelled, which must come out as is
    // after two calls.
    runner.answer([&](const Call&) -> CommandResult {
        stop.request_stop();
        throw TaskCancelled();
    });
    EXPECT_THROW(checks().waitForPortRelease(stop.get_token()), TaskCancelled);
    EXPECT_EQ(runner.calls.size(), 2u);

    // A stop during the pause ends the wait with the cancellation, not with
    // the check's sentence.
    runner = test::ScriptedProcessRunner();
    std::stop_source second;
    // Here the stop comes with a busy answer, so it is seen at the pause that follows, and the
    // wait ends with TaskCancelled rather than portInUse.
    runner.answer([&](const Call&) {
        second.request_stop();
        return CommandResult{0, bytesOf("n127.0.0.1:7890\n")};
    });
    EXPECT_THROW(checks().waitForPortRelease(second.get_token()), TaskCancelled);
}

TEST_F(ListenerChecksTest, TheReadinessPauseEndsWhenACoreStartsListening) {
    struct PauseCase {
        const char* name;
        int listenerFromLook;
        std::vector<double> pauses;
    };
    const PauseCase cases[] = {
        {"a listener from the start waits the whole pause", 1, {0.5}},
        {"a listener appearing ends the pause at the next look", 4, {0.02, 0.02, 0.02}},
        {"no listener waits the whole pause in looks", 1000000, std::vector<double>(25, 0.02)},
    };
    for (const PauseCase& pauseCase : cases) {
        pauses.clear();
        looks = 0;
        now = 1000;
        listenerFromLook = pauseCase.listenerFromLook;
        checks().pauseUntilListening(0.5);
        ASSERT_GE(pauses.size(), pauseCase.pauses.size()) << pauseCase.name;
        // The sum of the looks may leave a rounding rest for one more look.
        for (std::size_t index = 0; index < pauseCase.pauses.size(); ++index) {
            EXPECT_NEAR(pauses[index], pauseCase.pauses[index], 1e-9) << pauseCase.name;
        }
        EXPECT_LE(pauses.size(), pauseCase.pauses.size() + 1) << pauseCase.name;
        EXPECT_LE(now, 1000.5 + 1e-9) << pauseCase.name;
    }

    std::stop_source stop;
    stop.request_stop();
    // A stop requested before the call makes it throw TaskCancelled.
    EXPECT_THROW(checks().pauseUntilListening(0.5, stop.get_token()), TaskCancelled);
}

TEST(AnyListener, SeesAListeningSocketAndItsEnd) {
    Listener listener;
    // anyListener looks at the real socket itself, without running a tool.
    EXPECT_TRUE(ListenerChecks::anyListener(listener.port()));
    listener.close();
    EXPECT_FALSE(ListenerChecks::anyListener(listener.port()));
}

TEST_F(ListenerChecksTest, TheProbeFetchesThroughTheVerifiedListenerAndChecksItAgain) {
    answerVerifiedListener();
    // The answer's first line is the exit address; the TALVO_METRIC line carries the timings that
    // --write-out prints.
    runner.answer(takes(0.4, 0, "127.0.0.2\nTALVO_METRIC|0.012|200|0.034"));
    answerVerifiedListener();
    // Seven calls: verify (three tools), curl, verify again. Worked timings: the first lsof gets
    // 2.0 of the 7.0 s, curl gets 7.0 as its process timeout but 6.70 as its own --max-time, and
    // the lsof after curl gets 1.0.
    EXPECT_EQ(checks().selfTestProbe(7.0), (ExitProbe{0, "127.0.0.2", true}));
    ASSERT_EQ(runner.calls.size(), 7u);
    EXPECT_DOUBLE_EQ(runner.calls[0].timeout, 2.0);
    const Call& curl = runner.calls[3];
    EXPECT_EQ(curl.executable, "/usr/bin/curl");
    EXPECT_EQ(curl.arguments,
              (std::vector<std::string>{
                  "-q", "-4", "--silent", "--fail", "--max-time", "6.70", "--connect-timeout", "3", "--max-filesize",
                  "128", "--proxy", "http://127.0.0.1:7890", "--noproxy", "", "--write-out",
                  "\nTALVO_METRIC|%{time_connect}|%{http_connect}|%{time_total}", "https://ipecho.example/"}));
    EXPECT_DOUBLE_EQ(curl.timeout, 7.0);
    EXPECT_TRUE(curl.captureOutput);
    EXPECT_DOUBLE_EQ(runner.calls[4].timeout, 1.0);
}

TEST_F(ListenerChecksTest, TheProbeAnswersWithoutCurlWhenNothingListensOrNoTimeIsLeft) {
    runner.answer(1, "");
    // Nothing listening gives code 7 without running curl, and the only lsof gets the whole 1.5 s.
    EXPECT_EQ(checks().selfTestProbe(1.5), (ExitProbe{7, "", false}));
    EXPECT_DOUBLE_EQ(runner.calls[0].timeout, 1.5);
    EXPECT_EQ(runner.calls.size(), 1u);

    runner = test::ScriptedProcessRunner();
    // lsof using 0.35 of 0.5 s leaves too little time, so code 28 comes back after the three
    // checks and curl is never run.
    runner.answer(takes(0.35, 0, "p812\nn127.0.0.1:7890\n"));
    runner.answer(0, psLine);
    runner.answer(0, launchctlPrint);
    EXPECT_EQ(checks().selfTestProbe(0.5), (ExitProbe{28, "", false}));
    EXPECT_EQ(runner.calls.size(), 3u);
}

TEST_F(ListenerChecksTest, AFailedFetchIsReadWithoutASecondListenerCheck) {
    answerVerifiedListener();
    runner.answer(7, "\nTALVO_METRIC|0.000000|000|0.001");
    // A failed curl answer is parsed as is by ExitProbe::parse and no recheck follows; pending 0
    // shows every scripted answer was consumed.
    EXPECT_EQ(checks().selfTestProbe(7.0), ExitProbe::parse(7, "\nTALVO_METRIC|0.000000|000|0.001"));
    EXPECT_EQ(runner.calls.size(), 4u);
    EXPECT_EQ(runner.pending(), 0u);
}

TEST_F(ListenerChecksTest, AnAnswerFromAChangedOrVanishedListenerDoesNotCount) {
    answerVerifiedListener();
    runner.answer(0, "127.0.0.2\nTALVO_METRIC|0.012|200|0.034");
    // The second check's ps reports a start one second later, so the listener is a different
    // process and the answer is rejected with identityChanged.
    answerVerifiedListener("Mon Jan  6 10:11:13 2025 " + core + "\n");
    EXPECT_EQ(sentenceOf([&] { checks().selfTestProbe(7.0); }), identityChanged);

    runner = test::ScriptedProcessRunner();
    answerVerifiedListener();
    runner.answer(0, "127.0.0.2\nTALVO_METRIC|0.012|200|0.034");
    // lsof finding nothing after curl also rejects the answer.
    runner.answer(1, "");
    EXPECT_EQ(sentenceOf([&] { checks().selfTestProbe(7.0); }), identityChanged);
}

TEST(ProbeTimeLimit, HasTwoDecimalsAndAPointInAnyLocale) {
    // Under a locale with a decimal comma the limit must still use a point.
    test::DecimalCommaLocale locale;
    ASSERT_TRUE(locale.active()) << "de_DE.UTF-8 is missing; scripts/setup generates it";
    // The limit is the budget less 0.3 s, rounded to two decimals and never below 0.10: 7.0 gives
    // 6.70, 0.35 and 0.2 give 0.10, 44.999 gives 44.70, 1.3049 gives 1.00.
    EXPECT_EQ(ListenerChecks::probeTimeLimit(7.0), "6.70");
    EXPECT_EQ(ListenerChecks::probeTimeLimit(0.35), "0.10");
    EXPECT_EQ(ListenerChecks::probeTimeLimit(0.2), "0.10");
    EXPECT_EQ(ListenerChecks::probeTimeLimit(44.999), "44.70");
    EXPECT_EQ(ListenerChecks::probeTimeLimit(1.3049), "1.00");
}

}  // namespace
}  // namespace talvo
