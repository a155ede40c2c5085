/*
 * Tests of the wait for the expected exit address, of parsing one probe's output, and of the
 * report built from them. VirtualWait drives waitForExpectedExit on a clock that moves only when
 * the wait pauses or probes, or when a test's hook moves it. It records every probe limit, pause
 * and progress value, so each test can compare the whole sequence of calls with exact numbers. The
 * probes defined first are the answers the tests feed back: the expected address, another address,
 * a timeout, and the probe a report holds when no probe ran. ExitProbe::parse is checked in the
 * default locale and again under a decimal comma, and the report's state names and customer
 * summary are checked last.
 */
#include "core/NetworkReadiness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "core/Cancellation.hpp"
#include "tests/support/ScopedLocale.hpp"

namespace talvo {
namespace {

using State = NetworkReadinessReport::State;

// The address every VirtualWait run expects; answeredExpected reports it and answeredOther reports
// a different one.
const std::string expectedExit = "203.0.113.7";
const ExitProbe answeredExpected{.exitCode = 0, .actualIP = expectedExit, .tcpConnected = true};
const ExitProbe answeredOther{.exitCode = 0, .actualIP = "198.51.100.1", .tcpConnected = true};
const ExitProbe timedOut{.exitCode = 28, .actualIP = "", .tcpConnected = true};
// A report carries this probe when the wait ended before any probe ran, as the second-reading test
// and the zero-limit case of the no-time-left test show.
const ExitProbe placeholder{.exitCode = 7, .actualIP = "", .tcpConnected = false};

// The wait on a virtual clock: sleeping and probing move the clock forward,
// and every call the wait makes is recorded.
struct VirtualWait {
    // What one attempt's probe returns, and how far it moves the virtual clock.
    struct Answer {
        ExitProbe probe;
        double takes;  // seconds the probe runs
    };

    // Runs the real wait from the current virtual time with the given budget, handing it the
    // clock, pause, progress and probe callbacks below and the token of stop.
    NetworkReadinessReport run(double budget) {
        return waitForExpectedExit(
            expectedExit, budget,
            [this] { return time; },
            [this](double seconds) {
                // Pauses take no real time: each is recorded and added to the clock, and then
                // onSleep runs, so a test can act at the end of a pause.
                sleeps.push_back(seconds);
                time += seconds;
                if (onSleep) {
                    onSleep();
                }
            },
            [this](std::int64_t seconds) {
                // Progress values are only recorded; onProgress may move the clock, which lets a
                // test spend time between the deadline check and the next probe's limit.
                progress.push_back(seconds);
                if (onProgress) {
                    onProgress();
                }
            },
            [this](double limit) {
                // The count of limits recorded so far is the attempt number passed to answers,
                // counting from 1.
                limits.push_back(limit);
                const Answer answer = answers(int(limits.size()));
                time += answer.takes;
                return answer.probe;
            },
            stop.get_token());
    }

    // Starts away from zero so the tests show that elapsed time is measured from the first
    // reading, not from the clock's zero.
    double time = 1000.0;
    // By default every probe fails after 7 s, the same as the first limit of a 45 s budget.
    std::function<Answer(int attempt)> answers = [](int) { return Answer{timedOut, 7.0}; };
    std::function<void()> onProgress;
    std::function<void()> onSleep;
    std::vector<double> limits;
    std::vector<double> sleeps;
    std::vector<std::int64_t> progress;
    std::stop_source stop;
};

TEST(WaitForExpectedExit, ReadyOnTheFirstAnswer) {
    VirtualWait wait;
    wait.answers = [](int) { return VirtualWait::Answer{answeredExpected, 0.5}; };
    // One matching answer in 0.5 s gives one probe with the full 7 s limit, one progress report at
    // 0 s and no pause.
    const auto report = wait.run(45);
    EXPECT_EQ(report, (NetworkReadinessReport{.state = State::ready,
                                              .expectedIP = expectedExit,
                                              .probe = answeredExpected,
                                              .elapsed = 0.5,
                                              .attempts = 1}));
    EXPECT_EQ(wait.limits, std::vector<double>{7.0});
    EXPECT_EQ(wait.progress, std::vector<std::int64_t>{0});
    EXPECT_TRUE(wait.sleeps.empty());
}

TEST(WaitForExpectedExit, WrongExitEndsWithoutRetry) {
    VirtualWait wait;
    wait.answers = [](int) { return VirtualWait::Answer{answeredOther, 0.5}; };
    // A reply naming another address ends the wait as wrongExit after one attempt, with no pause.
    const auto report = wait.run(45);
    EXPECT_EQ(report.state, State::wrongExit);
    EXPECT_EQ(report.probe, answeredOther);
    EXPECT_EQ(report.attempts, 1);
    EXPECT_TRUE(wait.sleeps.empty());
}

TEST(WaitForExpectedExit, SlowFailuresRunUntilTheDeadlineWithShrinkingLimits) {
    VirtualWait wait;  // every probe uses its whole limit and fails
    // Each probe runs exactly as long as the limit it was given.
    wait.answers = [&wait](int) { return VirtualWait::Answer{timedOut, wait.limits.back()}; };
    const auto report = wait.run(45);
    EXPECT_EQ(report.state, State::deadline);
    EXPECT_EQ(report.probe, timedOut);
    EXPECT_EQ(report.attempts, 6);
    EXPECT_EQ(report.elapsed, 45.0);
    // Trace for 45 s: each failed probe takes 7 s and each pause 1 s, so attempts start at 0, 8,
    // 16, 24, 32 and 40 s elapsed; at 40 s only 5 s remain, so the sixth limit is 5, that probe
    // ends at exactly 45 s, and no pause follows it.
    EXPECT_EQ(wait.limits, (std::vector<double>{7, 7, 7, 7, 7, 5}));
    EXPECT_EQ(wait.sleeps, (std::vector<double>{1, 1, 1, 1, 1}));
    // Progress carries the whole seconds elapsed at the start of each attempt.
    EXPECT_EQ(wait.progress, (std::vector<std::int64_t>{0, 8, 16, 24, 32, 40}));
}

TEST(WaitForExpectedExit, FastFailuresRepeatAboutOnceASecond) {
    VirtualWait wait;
    wait.answers = [](int) { return VirtualWait::Answer{placeholder, 0.25}; };
    const auto report = wait.run(3);
    EXPECT_EQ(report.state, State::deadline);
    EXPECT_EQ(report.attempts, 3);
    EXPECT_EQ(report.elapsed, 3.0);
    // Trace for 3 s: limit 3, done at 0.25, pause to 1.25; limit 1.75, done at 1.5, pause to 2.5;
    // limit 0.5, done at 2.75, and the pause is cut to the 0.25 s left, ending at exactly 3. Each
    // pause is a full second, not a second less the probe's time.
    EXPECT_EQ(wait.limits, (std::vector<double>{3, 1.75, 0.5}));
    EXPECT_EQ(wait.sleeps, (std::vector<double>{1, 1, 0.25})) << "the last pause stops at the deadline";
}

TEST(WaitForExpectedExit, AnAnswerAtOrAfterTheDeadlineIsADeadline) {
    for (const double lateBy : {0.0, 0.5}) {
        VirtualWait wait;
        wait.answers = [&](int attempt) {
            // 7 s failing, 1 s pause, then an answer that takes the rest and more.
            return attempt == 1 ? VirtualWait::Answer{timedOut, 7.0}
                                : VirtualWait::Answer{answeredExpected, 2.0 + lateBy};
        };
        const auto report = wait.run(10);
        // The answer matches the expected address, yet it arrives at 10 or 10.5 s of a 10 s
        // budget, so the state is deadline while the report still keeps that probe.
        EXPECT_EQ(report.state, State::deadline) << lateBy;
        EXPECT_EQ(report.probe, answeredExpected);
        EXPECT_EQ(report.attempts, 2);
        EXPECT_EQ(report.elapsed, 10.0 + lateBy);
    }
}

TEST(WaitForExpectedExit, ClockPastTheDeadlineAtItsSecondReading) {
    // The first reading fixes the start; the second already shows the whole 45 s spent, and the
    // last value repeats for any later reading.
    std::vector<double> readings = {1000.0, 1045.0};
    // The pause, progress and probe callbacks fail the test if they are called: the deadline found
    // at the first check ends the wait before progress is reported.
    const auto report = waitForExpectedExit(
        expectedExit, 45,
        [&] {
            const double value = readings.front();
            if (readings.size() > 1) {
                readings.erase(readings.begin());
            }
            return value;
        },
        [](double) { FAIL() << "no pause"; }, [](std::int64_t) { FAIL() << "no progress"; },
        [](double) -> ExitProbe { throw std::logic_error("no probe"); }, {});
    // No probe ran, so the report holds the placeholder probe and zero attempts, and elapsed is
    // exactly the budget.
    EXPECT_EQ(report, (NetworkReadinessReport{
                          .state = State::deadline, .expectedIP = expectedExit, .probe = placeholder, .elapsed = 45.0}));
}

// The limit of the next probe is read after the last deadline check; when
// time ran out in between, the wait ends without a probe given no time.
TEST(WaitForExpectedExit, NoTimeLeftForTheNextProbeEndsAsDeadline) {
    {
        VirtualWait wait;  // 7 s failing, 1 s pause, then 2.5 s pass before the next limit
        wait.onProgress = [&wait] {
            // The second progress report comes at 8 s, after the first probe and pause; jumping to
            // 10.5 s there leaves a negative limit for the next probe.
            if (wait.progress.size() == 2) {
                wait.time += 2.5;
            }
        };
        const auto report = wait.run(10);
        EXPECT_EQ(report.state, State::deadline);
        EXPECT_EQ(report.probe, timedOut) << "the last probe that ran";
        EXPECT_EQ(report.attempts, 1) << "the attempt that never probed is not counted";
        // Elapsed is 10.5, past the budget: it is the time at which the wait noticed the deadline,
        // not capped to the budget.
        EXPECT_EQ(report.elapsed, 10.5);
        EXPECT_EQ(wait.limits, std::vector<double>{7.0});
    }
    {
        VirtualWait wait;  // the budget is spent before the first probe, to the exact limit of zero
        // At the first progress report the clock jumps by the whole budget, leaving a limit of
        // exactly zero, which also ends the wait.
        wait.onProgress = [&wait] { wait.time += 10; };
        const auto report = wait.run(10);
        EXPECT_EQ(report.state, State::deadline);
        EXPECT_EQ(report.probe, placeholder);
        EXPECT_EQ(report.attempts, 0);
        EXPECT_TRUE(wait.limits.empty());
    }
}

TEST(WaitForExpectedExit, ElapsedIsNeverNegative) {
    VirtualWait wait;
    wait.answers = [&wait](int) {
        // The probe sets the clock 10 s before the start, so the raw elapsed time would be -10;
        // the report clamps it to 0.
        wait.time = 990.0;  // a clock that steps back
        return VirtualWait::Answer{answeredExpected, 0};
    };
    const auto report = wait.run(45);
    EXPECT_EQ(report.state, State::ready);
    EXPECT_EQ(report.elapsed, 0.0);
}

TEST(WaitForExpectedExit, CancellationIsCheckedBeforeAndAfterEachProbe) {
    {
        VirtualWait wait;
        // With stop requested before the call, the wait throws before it reports progress or
        // probes.
        wait.stop.request_stop();
        EXPECT_THROW(wait.run(45), TaskCancelled);
        EXPECT_TRUE(wait.limits.empty());
        EXPECT_TRUE(wait.progress.empty());
    }
    {
        VirtualWait wait;
        wait.answers = [&wait](int) {
            // Stop arrives during a probe whose answer matches; the check after the probe still
            // throws instead of returning ready.
            wait.stop.request_stop();
            return VirtualWait::Answer{answeredExpected, 0.5};
        };
        EXPECT_THROW(wait.run(45), TaskCancelled) << "even an answer does not outrun the check after the probe";
    }
    {
        VirtualWait wait;  // cancelled during a pause that does not observe it itself
        wait.onSleep = [&wait] { wait.stop.request_stop(); };
        EXPECT_THROW(wait.run(45), TaskCancelled);
        // The cancel is noticed after the first pause, before a second progress report or probe.
        EXPECT_EQ(wait.limits.size(), 1u);
        EXPECT_EQ(wait.progress.size(), 1u);
    }
}

TEST(WaitForExpectedExit, FailuresOfProbeAndSleepPassUnchanged) {
    // An exception from the probe reaches the caller with its own type and message.
    const auto probeFails = [](double) -> ExitProbe { throw std::runtime_error("listener changed"); };
    const auto clock = [] { return 0.0; };
    try {
        waitForExpectedExit(expectedExit, 45, clock, [](double) {}, [](std::int64_t) {}, probeFails, {});
        FAIL() << "no failure";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "listener changed");
    }
    // A pause may report cancellation itself by throwing TaskCancelled, and that passes through as
    // well.
    const auto sleepCancelled = [](double) { throw TaskCancelled(); };
    EXPECT_THROW(waitForExpectedExit(
                     expectedExit, 45, clock, sleepCancelled, [](std::int64_t) {},
                     [](double) { return timedOut; }, {}),
                 TaskCancelled);
}

TEST(WaitForExpectedExitDeathTest, BudgetOutsideItsRangeStopsTheProcess) {
    // The budget must be above 0 and at most 45 s; zero, a negative value, anything just over 45,
    // NaN and infinity each stop the process with a message that names the budget.
    for (const double budget : {0.0, -1.0, 45.001, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_DEATH(waitForExpectedExit(
                         expectedExit, budget, [] { return 0.0; }, [](double) {}, [](std::int64_t) {},
                         [](double) { return answeredExpected; }, {}),
                     "budget")
            << budget;
    }
}

TEST(ExitProbe, ParsesTheProbeOutput) {
    struct Case {
        std::string output;
        std::string actualIP;
        bool tcpConnected;
    };
    // The table shows the rules: the address is the text before a newline followed by the marker,
    // trimmed of whitespace, full-width space included, or the whole trimmed output when no such
    // marker exists; tcpConnected is true only with exactly one marker line whose first field is a
    // number above zero, with no spaces, suffix or embedded NUL. Later fields may be missing, and
    // a status field of 000 does not matter.
    const Case cases[] = {
        {"203.0.113.7\nTALVO_METRIC|0.012|200|0.340", "203.0.113.7", true},
        {"203.0.113.7\nTALVO_METRIC|0.000|200|0.340", "203.0.113.7", false},
        {"  203.0.113.7\r\n\u3000", "203.0.113.7", false},  // no marker: the whole output, trimmed
        {" 203.0.113.7 \r\nTALVO_METRIC|0.5|200|0.6", "203.0.113.7", true},
        {"203.0.113.7\nTALVO_METRIC|0.5|200|0.6\nTALVO_METRIC|0.5|200|0.6", "203.0.113.7", false},
        {"203.0.113.7 TALVO_METRIC|0.5|200|0.6", "203.0.113.7 TALVO_METRIC|0.5|200|0.6", false},
        {"\nTALVO_METRIC|0.5|000|0.6", "", true},
        {"", "", false},
        {"203.0.113.7\nTALVO_METRIC|0.5", "203.0.113.7", true},
        {"203.0.113.7\nTALVO_METRIC|", "203.0.113.7", false},
        {"203.0.113.7\nTALVO_METRIC||200|0.6", "203.0.113.7", false},
        {"203.0.113.7\nTALVO_METRIC| 0.5|200|0.6", "203.0.113.7", false},
        {"203.0.113.7\nTALVO_METRIC|\t0.5|200|0.6", "203.0.113.7", false},
        {"203.0.113.7\nTALVO_METRIC|0.5s|200|0.6", "203.0.113.7", false},
        {"203.0.113.7\nTALVO_METRIC|0.5 |200|0.6", "203.0.113.7", false},
        {"203.0.113.7\nTALVO_METRIC|0,5|200|0.6", "203.0.113.7", false},
        {"203.0.113.7\nTALVO_METRIC|-0.5|200|0.6", "203.0.113.7", false},
        {"203.0.113.7\nTALVO_METRIC|+1e-3|200|0.6", "203.0.113.7", true},
        {"203.0.113.7\nTALVO_METRIC|0x1p-3|200|0.6", "203.0.113.7", true},
        {"203.0.113.7\nTALVO_METRIC|nan|200|0.6", "203.0.113.7", false},
        {"203.0.113.7\nTALVO_METRIC|inf|200|0.6", "203.0.113.7", true},
        {std::string("203.0.113.7\nTALVO_METRIC|0.5\0|200", 30), "203.0.113.7", false},
    };
    const auto check = [&] {
        for (const auto& c : cases) {
            const auto probe = ExitProbe::parse(28, c.output);
            EXPECT_EQ(probe, (ExitProbe{.exitCode = 28, .actualIP = c.actualIP, .tcpConnected = c.tcpConnected}))
                << c.output;
        }
    };
    check();
    // A locale that writes decimals with a comma must change no result, so "0,5" stays refused and
    // "0.5" accepted.
    test::DecimalCommaLocale decimalComma;
    ASSERT_TRUE(decimalComma.active());
    check();
    // The exit code is copied as given, even a negative one.
    EXPECT_EQ(ExitProbe::parse(-1, "x").exitCode, -1);
}

TEST(NetworkReadinessReport, StateNamesRoundTrip) {
    // Each state's name maps back to the same state.
    for (const State state : {State::ready, State::deadline, State::wrongExit}) {
        EXPECT_EQ(NetworkReadinessReport::stateNamed(NetworkReadinessReport::name(state)), state);
    }
    // Name lookup is case-sensitive: a capitalised name is not found.
    EXPECT_EQ(NetworkReadinessReport::stateNamed("Ready"), std::nullopt);
}

TEST(NetworkReadinessReport, CustomerSummary) {
    // In the ready case both addresses shown come from the probe, not from expectedIP, and 12.9 s
    // is shown as 12: seconds are cut to whole numbers, not rounded.
    const NetworkReadinessReport ready{.state = State::ready,
                                       .expectedIP = "010.1.2.3",
                                       .probe = {.exitCode = 0, .actualIP = "8.1.2.3", .tcpConnected = true},
                                       .elapsed = 12.9,
                                       .attempts = 3};
    EXPECT_EQ(ready.customerSummary("2026-12-14 18:00"),
              "上次自测：2026-12-14 18:00 · 出口匹配\n"
              "预期出口 IP：8.1.2.3 · 实际：8.1.2.3\n"
              "耗时 12 秒。本次检测没有更改网络。\n"
              "此结果不是持续在线状态，实际网页仍需在浏览器中确认。");

    struct Case {
        State state;
        std::string expectedIP;
        std::string actualIP;
        double elapsed;
        std::string firstTwoLines;
        std::string third;
    };
    // Each summary starts with the state line and the address line, and elapsed is cut the same
    // way (0.4 gives 0, 59.99 gives 59); none of these actual addresses is shown, and an empty
    // expected address gets its own wording.
    const Case cases[] = {
        {State::wrongExit, "203.0.113.7", "not an address", 0.4, "上次自测：t · 出口不匹配\n预期出口 IP：203.0.113.7 · 实际：未取得",
         "耗时 0 秒。"},
        {State::deadline, "", "", 45.0, "上次自测：t · 检测超时\n预期出口 IP：待核查 · 实际：未取得", "耗时 45 秒。"},
        {State::deadline, "0x7f.1", " 127.0.0.1", 59.99, "上次自测：t · 检测超时\n预期出口 IP：127.0.0.1 · 实际：未取得",
         "耗时 59 秒。"},
    };
    for (const auto& c : cases) {
        const NetworkReadinessReport report{.state = c.state,
                                            .expectedIP = c.expectedIP,
                                            .probe = {.exitCode = 7, .actualIP = c.actualIP, .tcpConnected = false},
                                            .elapsed = c.elapsed,
                                            .attempts = 1};
        const std::string summary = report.customerSummary("t");
        EXPECT_EQ(summary.substr(0, c.firstTwoLines.size()), c.firstTwoLines);
        EXPECT_NE(summary.find("\n" + c.third), std::string::npos) << summary;
        // No summary ends with a line break.
        EXPECT_NE(summary.back(), '\n');
    }
}

}  // namespace
}  // namespace talvo
