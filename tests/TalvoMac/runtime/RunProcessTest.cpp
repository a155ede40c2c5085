/*
 * Exercises runProcess, which starts a program, optionally captures its standard output, and
 * either returns the exit status and bytes as a CommandResult or throws. User-facing failures are
 * compared through sentenceOf. Most runs use childProgram, whose first argument picks a behaviour
 * such as write, exit, env, fds or hang. The cases pin the 4096-byte output limit, the environment
 * and descriptors the child gets, the kill and background reaping at a deadline, and cancellation
 * through a stop token.
 */
#include "TalvoMac/runtime/RunProcess.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/Cancellation.hpp"
#include "core/UniqueFd.hpp"
#include "platform/HomeDirectory.hpp"
#include "tests/TalvoMac/runtime/ChildProgram.hpp"
#include "tests/support/ChildrenOfThisProcess.hpp"
#include "tests/support/ScopedVariable.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UserFacingTesting.hpp"

namespace talvo {
namespace {

using test::childProgram;
using test::sentenceOf;

// Sentences expected when the deadline passes and when captured output goes over the limit.
const std::string timedOut = "本机检查超时，已停止本次验证子进程；未停止网络后台。";
const std::string tooMuchOutput = "诊断响应超出上限，已停止。";

// A whole minute: never reached by a child that behaves.
constexpr double generous = 60;

// Splits at each newline with std::getline, so "a\n" gives one line and empty output gives an
// empty vector.
std::vector<std::string> lines(const Bytes& output) {
    std::vector<std::string> found;
    std::istringstream in(textOf(output));
    for (std::string line; std::getline(in, line);) {
        found.push_back(line);
    }
    return found;
}

TEST(RunProcess, OutputUpTo4096BytesIsReturnedAndOneMoreStopsTheRun) {
    struct OutputCase {
        int bytes;
        bool capture;
        std::optional<std::string> sentence;
        std::size_t returned;
    };
    // 4096 bytes is the largest output returned whole, and 4097 already stops the run with nothing
    // returned. With capture off, 100000 bytes raise no error and the data stays empty.
    const OutputCase cases[] = {
        {0, true, std::nullopt, 0},
        {4096, true, std::nullopt, 4096},
        {4097, true, tooMuchOutput, 0},
        {100000, true, tooMuchOutput, 0},
        {100000, false, std::nullopt, 0},
    };
    for (const OutputCase& outputCase : cases) {
        SCOPED_TRACE(std::to_string(outputCase.bytes) + (outputCase.capture ? " captured" : " not captured"));
        std::optional<CommandResult> result;
        const auto sentence = sentenceOf([&] {
            result = runProcess(childProgram, {"write", std::to_string(outputCase.bytes)}, outputCase.capture,
                                generous);
        });
        EXPECT_EQ(sentence, outputCase.sentence);
        if (!outputCase.sentence) {
            ASSERT_TRUE(result);
            EXPECT_EQ(result->status, 0);
            EXPECT_EQ(result->data, Bytes(outputCase.returned, 'x'));
        }
    }
}

TEST(RunProcess, ExitStatusesAreReturnedNotThrown) {
    for (const int status : {0, 1, 3, 255}) {
        const CommandResult result = runProcess(childProgram, {"exit", std::to_string(status)}, true, generous);
        EXPECT_EQ(result.status, status);
        EXPECT_TRUE(result.data.empty());
    }
}

TEST(RunProcess, OutputAndExitAreTakenWhicheverEndsFirst) {
    struct EndCase {
        const char* script;
        int status;
        std::string output;
    };
    // In the first case the shell closes stdout, then exits with 3 after 0.3 s. In the second, the
    // background sleep keeps stdout open for 2 s after exit 4, yet the result still carries 4 and
    // only the text written before the exit.
    const EndCase cases[] = {
        // The output ends well before the child does.
        {"echo early; exec >&-; sleep 0.3; exit 3", 3, "early\n"},
        // The child ends while a process it left holds the output open.
        {"echo late; sleep 2 & exit 4", 4, "late\n"},
    };
    for (const EndCase& endCase : cases) {
        const CommandResult result = runProcess("/bin/sh", {"-c", endCase.script}, true, generous);
        EXPECT_EQ(result.status, endCase.status) << endCase.script;
        EXPECT_EQ(textOf(result.data), endCase.output) << endCase.script;
    }
}

TEST(RunProcess, AProgramThatCannotStartIsReported) {
    test::TempDir temp;
    // Mode 0600 makes the script exist but not be executable; it and a missing path give the same
    // start-failure sentence.
    const auto notExecutable = temp.write("script", "#!/bin/sh\n", 0600);
    for (const auto& path : {temp / "missing", notExecutable}) {
        EXPECT_EQ(sentenceOf([&] { runProcess(path, {}, true, generous); }), "无法启动本机验证组件。");
    }
}

TEST(RunProcess, TheChildSeesOnlyPathHomeAndLang) {
    // The secret is set in this process only while the lambda runs the child, so its absence from
    // the listing shows the environment was not inherited.
    const CommandResult result = [] {
        const test::ScopedVariable secret("TALVO_TEST_SECRET", "must not reach the child");
        return runProcess(childProgram, {"env"}, true, generous);
    }();
    auto variables = lines(result.data);
    std::sort(variables.begin(), variables.end());
    EXPECT_EQ(variables, (std::vector<std::string>{
                             "HOME=" + homeDirectory().string(),
                             "LANG=en_US.UTF-8",
                             "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                         }));
}

TEST(RunProcess, NoDescriptorAboveTheStandardThreeReachesTheChild) {
    // Opened as carelessly as another library might.
    const UniqueFd inheritable(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(inheritable);
    for (const bool capture : {true, false}) {
        const CommandResult result = runProcess(childProgram, {"fds"}, capture, generous);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(lines(result.data), std::vector<std::string>{});
    }
}

TEST(RunProcess, AChildThatIgnoresTerminateIsKilledAtTheDeadlineAndReaped) {
    test::TempDir temp;
    // Snapshot of existing children, so that afterwards only processes started by this run are
    // judged.
    const std::set<pid_t> childrenBefore = test::childrenOfThisProcess();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sentenceOf([&] { runProcess(childProgram, {"hang", (temp / "pid").string(), "deaf"}, true, 0.5); }),
              timedOut);
    // Half a second, then 300 ms before the kill; the run does not wait for
    // the child to be reaped. Anything near the child's own minute is wrong.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // Reaped in the background: no child of the run is left, running or not.
    // Judged by this process's children, not by the pid the child writes: on
    // a busy machine the deadline can come before the child got that far.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 10 ms for up to 10 s, because reaping goes on after runProcess has already
    // thrown.
    while (!test::childrenSince(childrenBefore).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(test::childrenSince(childrenBefore), std::set<pid_t>{}) << "the killed child was left behind";
}

TEST(RunProcess, CancellationStopsTheChildAndIsNotATimeout) {
    test::TempDir temp;
    std::stop_source source;
    // Stops only once the child has written its pid file, so the cancellation hits a running
    // child.
    std::thread canceller([&] {
        test::awaitFile(temp / "pid");
        source.request_stop();
    });
    bool cancelled = false;
    try {
        runProcess(childProgram, {"hang", (temp / "pid").string(), "deaf"}, true, generous, source.get_token());
    } catch (const TaskCancelled&) {
        cancelled = true;
    }
    canceller.join();
    EXPECT_TRUE(cancelled);
    const auto pid = test::awaitFile(temp / "pid");
    ASSERT_TRUE(pid);
    // The pid the child wrote must disappear even though the deaf child ignores termination.
    EXPECT_TRUE(test::awaitGone(std::stoi(*pid))) << "the cancelled child was left behind";
}

}  // namespace
}  // namespace talvo
