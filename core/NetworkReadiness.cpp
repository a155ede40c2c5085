/*
 * Reads the exit-address probe program's output, writes a readiness report for the user, and runs
 * the bounded probe loop. waitForExpectedExit works only through the injected clock, sleep,
 * progress and probe functions and keeps no state beyond its locals. Every return from it goes
 * through one report builder that fills in the elapsed time and the attempt count.
 */
#include "core/NetworkReadiness.hpp"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/Cancellation.hpp"
#include "core/IPv4.hpp"
#include "core/Text.hpp"

namespace talvo {
namespace {

// The line feed belongs to the separator, so the body segment excludes it, and "TALVO_METRIC|"
// without a line feed before it stays part of the body.
constexpr std::string_view metricSeparator = "\nTALVO_METRIC|";
constexpr double maximumBudget = 45.0;
constexpr double probeLimit = 7.0;
constexpr double pauseLimit = 1.0;

// Stands for "no probe ran": the status the probe program gives when it
// cannot connect.
const ExitProbe placeholderProbe{.exitCode = 7, .actualIP = {}, .tcpConnected = false};

// A decimal number by strtod's rules in the C locale, consuming the whole
// field; an empty field or one that starts with white space is no number.
std::optional<double> cLocaleNumber(std::string_view field) {
    if (field.empty()) {
        return std::nullopt;
    }
    switch (field.front()) {
        case ' ':
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
            return std::nullopt;
        default:
            break;
    }
    // Made once and shared by all calls; if newlocale fails, every field reads as no number.
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
    if (cLocale == locale_t(nullptr)) {
        return std::nullopt;
    }
    const std::string text(field);
    char* end = nullptr;
    const double value = strtod_l(text.c_str(), &end, cLocale);
    // The whole field must be consumed: "1.5abc" is rejected, and so is a field with a NUL byte,
    // since strtod_l stops there.
    if (end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Whole seconds of a non-negative duration, safe for any double.
std::int64_t wholeSeconds(double seconds) noexcept {
    // The negated test also sends NaN to 0; values of 2^63 and up cannot convert to int64, so they
    // clamp, and 3.9 gives 3.
    if (!(seconds > 0)) {
        return 0;
    }
    if (seconds >= 0x1p63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return std::int64_t(seconds);
}

[[noreturn]] void budgetOutOfRange(double budget) {
    std::fprintf(stderr, "waitForExpectedExit: budget %g s outside (0, 45]\n", budget);
    std::abort();
}

}  // namespace

ExitProbe ExitProbe::parse(std::int32_t status, std::string_view output) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    for (;;) {
        const std::size_t found = output.find(metricSeparator, start);
        if (found == std::string_view::npos) {
            segments.push_back(output.substr(start));
            break;
        }
        segments.push_back(output.substr(start, found - start));
        start = found + metricSeparator.size();
    }

    // Splitting always yields at least one segment, so front() exists.
    ExitProbe probe{.exitCode = status, .actualIP = std::string(trimWhitespace(segments.front())), .tcpConnected = false};
    // Exactly one separator is needed: "body\nTALVO_METRIC|0.042|1.3" gives connect time 0.042 and
    // tcpConnected true, while a zero, NaN, unreadable or absent time, or a second separator,
    // leaves it false.
    if (segments.size() == 2) {
        const std::string_view metric = segments[1];
        const auto connectTime = cLocaleNumber(metric.substr(0, metric.find('|')));
        probe.tcpConnected = connectTime && *connectTime > 0;
    }
    return probe;
}

std::string_view NetworkReadinessReport::name(State state) noexcept {
    switch (state) {
        case State::ready:
            return "ready";
        case State::deadline:
            return "deadline";
        case State::wrongExit:
            return "wrongExit";
    }
    return "";
}

// A linear search inverting name; the match is exact and case-sensitive.
std::optional<NetworkReadinessReport::State> NetworkReadinessReport::stateNamed(std::string_view text) noexcept {
    for (const State state : {State::ready, State::deadline, State::wrongExit}) {
        if (name(state) == text) {
            return state;
        }
    }
    return std::nullopt;
}

std::string NetworkReadinessReport::customerSummary(std::string_view observedAt) const {
    std::string_view verdict;
    switch (state) {
        case State::ready:
            verdict = "出口匹配";
            break;
        case State::wrongExit:
            verdict = "出口不匹配";
            break;
        case State::deadline:
            verdict = "检测超时";
            break;
    }
    std::string summary = "上次自测：";
    summary.append(observedAt).append(" · ").append(verdict).append("\n");
    summary.append("预期出口 IP：").append(canonicalIPv4(expectedIP).value_or("待核查"));
    summary.append(" · 实际：").append(canonicalIPv4(probe.actualIP).value_or("未取得")).append("\n");
    // Truncated, not rounded: 6.9 seconds shows as 6.
    summary.append("耗时 ").append(std::to_string(wholeSeconds(elapsed))).append(" 秒。本次检测没有更改网络。\n");
    summary.append("此结果不是持续在线状态，实际网页仍需在浏览器中确认。");
    return summary;
}

NetworkReadinessReport waitForExpectedExit(const std::string& expected, double budget, const ReadinessClock& now,
                                           const ReadinessSleep& sleep, const ReadinessProgress& progress,
                                           const ExitProbeRunner& probe, std::stop_token stop) {
    // Callers pass a constant; a wrong one is a fault in the program, and
    // going on would either never probe or wait without bound.
    if (!(budget > 0 && budget <= maximumBudget)) {
        budgetOutOfRange(budget);
    }

    const double start = now();
    const double deadline = start + budget;
    std::int64_t attempts = 0;
    // Captures attempts by reference and reads the clock again, so each report has the final count
    // and the time up to its return.
    const auto report = [&](NetworkReadinessReport::State state, const ExitProbe& last) {
        return NetworkReadinessReport{
            .state = state,
            .expectedIP = expected,
            .probe = last,
            .elapsed = std::max(now() - start, 0.0),
            .attempts = attempts,
        };
    };

    // A deadline report before any probe ran still carries a probe, with exit code 7 and no
    // address.
    ExitProbe last = placeholderProbe;
    if (now() >= deadline) {
        return report(NetworkReadinessReport::State::deadline, last);
    }
    for (;;) {
        throwIfCancelled(stop);
        progress(wholeSeconds(now() - start));
        // Time passes between the last deadline check and this reading; a
        // limit that is no longer positive means the budget is spent, and a
        // probe given no time could only fail for the wrong reason.
        const double limit = std::min(deadline - now(), probeLimit);
        if (!(limit > 0)) {
            return report(NetworkReadinessReport::State::deadline, last);
        }
        ++attempts;
        last = probe(limit);
        // Checked before the result is used, so a cancelled wait never reports ready.
        throwIfCancelled(stop);

        if (now() >= deadline) {
            return report(NetworkReadinessReport::State::deadline, last);
        }
        // Exact string comparison: the trimmed address must equal expected byte for byte.
        if (last.exitCode == 0) {
            return report(last.actualIP == expected ? NetworkReadinessReport::State::ready
                                                    : NetworkReadinessReport::State::wrongExit,
                          last);
        }
        const double remaining = deadline - now();
        if (remaining > 0) {
            // Pauses for at most 1 second and never past the deadline: with a 45-second budget and
            // a failed probe ending at 44.6, it sleeps 0.4 and then ends as deadline.
            sleep(std::min(remaining, pauseLimit));
            if (now() >= deadline) {
                return report(NetworkReadinessReport::State::deadline, last);
            }
        } else if (!(now() < deadline)) {
            return report(NetworkReadinessReport::State::deadline, last);
        }
    }
}

}  // namespace talvo
