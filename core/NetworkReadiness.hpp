#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace talvo {

// The result of one run of the exit-address probe: the probe program's exit
// status (0 means it answered), the address the echo service reported, and
// whether a TCP connection to the local proxy was made.
struct ExitProbe {
    std::int32_t exitCode = 0;
    std::string actualIP;
    bool tcpConnected = false;

    friend bool operator==(const ExitProbe&, const ExitProbe&) = default;

    // Reads the probe program's output: the response body, then a line feed,
    // "TALVO_METRIC|" and "|"-separated fields, of which only the first (the
    // connect time in seconds) counts. Numbers are read in the C locale,
    // whatever the process locale. Never fails.
    static ExitProbe parse(std::int32_t status, std::string_view output);
};

// The outcome of one wait for the expected exit address, built by
// waitForExpectedExit and kept by the caller for its status display.
struct NetworkReadinessReport {
    enum class State {
        ready,
        deadline,
        wrongExit,
    };

    State state = State::deadline;
    std::string expectedIP;
    ExitProbe probe;
    double elapsed = 0;  // seconds since the wait began, never negative
    std::int64_t attempts = 0;

    friend bool operator==(const NetworkReadinessReport&, const NetworkReadinessReport&) = default;

    static std::string_view name(State state) noexcept;
    static std::optional<State> stateNamed(std::string_view text) noexcept;

    // Four lines for the user: the time of the check and the verdict, the
    // expected and actual exit addresses in canonical form, the time taken,
    // and a reminder that this is no lasting status.
    std::string customerSummary(std::string_view observedAt) const;
};

// Seconds on a monotonic clock.
using ReadinessClock = std::function<double()>;
// Pauses for the given seconds; may throw (for example TaskCancelled).
using ReadinessSleep = std::function<void(double seconds)>;
// Told the whole seconds elapsed before each probe.
using ReadinessProgress = std::function<void(std::int64_t seconds)>;
// Runs one probe within the given time limit in seconds; may throw.
using ExitProbeRunner = std::function<ExitProbe(double limitSeconds)>;

// Probes again and again, one probe at a time, until one answers or the
// budget is spent: ready when it answers with `expected` exactly, wrongExit
// when it answers with anything else, deadline when the budget runs out (an
// answer that arrives after the deadline included). No probe is given more
// than 7 seconds and the pause after a failed probe is at most 1 second.
//
// The budget must lie in (0, 45] seconds; anything else is a programming
// error that stops the process. `stop` is observed before and after each
// probe (TaskCancelled); the failures of `sleep` and `probe` pass unchanged.
// The functions are used only during the call.
NetworkReadinessReport waitForExpectedExit(const std::string& expected, double budget, const ReadinessClock& now,
                                           const ReadinessSleep& sleep, const ReadinessProgress& progress,
                                           const ExitProbeRunner& probe, std::stop_token stop);

}  // namespace talvo
