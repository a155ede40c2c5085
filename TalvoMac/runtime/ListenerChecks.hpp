#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoMac/base/CancellablePause.hpp"
#include "TalvoMac/runtime/ProcessRunner.hpp"
#include "core/Bytes.hpp"
#include "core/NetworkReadiness.hpp"
#include "platform/Bundle.hpp"
#include "platform/IpEchoService.hpp"
#include "platform/SystemPaths.hpp"

namespace talvo {

// Who listens on the local proxy ports, whether a port is free, and the
// network self-test through the local proxy. Before the app trusts, changes
// or reports a connection it proves that exactly one process listens, only
// on 127.0.0.1, that it is this bundle's proxy core and that the service
// manager runs it for the expected job; that proof is the listener identity,
// "<pid>|<start time and executable path as ps prints them>", which callers
// compare before and after an action to notice a restarted core.
//
// Every child runs through the process runner with its output captured and
// its deadline measured on the uptime clock. Nothing here changes a file, the
// network or another process. Failures are UserFacingError sentences; the
// runner's failures (timeout, output cap, TaskCancelled) pass on unchanged.
class ListenerChecks {
public:
    static constexpr std::uint16_t proxyPort = 7890;
    static constexpr std::uint16_t softwarePort = 7891;
    static constexpr std::string_view connectionTarget = "system/com.talvo.ip.connection";

    // Seconds on the system's uptime clock.
    static double systemUptime();
    // Whether a TCP socket of this network listens on the port, read from
    // the kernel's table without starting a tool.
    static bool anyListener(std::uint16_t port);

    struct Host {
        ProcessRunner run = runProcess;
        // The core the listener must run: the running bundle's.
        std::filesystem::path core = Bundle::main().root() / paths::bundleCore;
        std::function<double()> uptime = systemUptime;
        std::function<void(double seconds, std::stop_token stop)> pause = cancellablePause;
        std::function<bool(std::uint16_t port)> listening = anyListener;
        std::string echoAddress = std::string(ipEcho::httpsAddress);
    };

    ListenerChecks();
    explicit ListenerChecks(Host host);

    // The listener identity of the one process listening on 127.0.0.1:port,
    // or none when nothing listens there. lsof, ps and launchctl run one
    // after another on the calling thread and share `timeout` seconds.
    // Thrown: "进程归属检查超时；未修改网络。" when no time is
    // left to start the next child; "无法确认本机连接属于 Talvo IP；未操作其他程序。"
    // when lsof fails; "本机连接被其他程序占用；未关闭或替换任何程序。" for
    // anything but one process listening on exactly "127.0.0.1:<port>";
    // "当前本机连接不属于已核实的 Talvo IP 服务；未修改网络。" when that process is
    // not the core or not the pid the service manager prints for `service`.
    std::optional<std::string> verifiedListener(int port, std::string_view service, double timeout,
                                                std::stop_token stop = {}) const;

    // Returns when nothing listens on 127.0.0.1:port or on all IPv4
    // addresses and a socket can be bound there (never listening). Thrown:
    // "无法检查本机连接端口。错误编号 QTX-M105。" when lsof gives no usable answer;
    // "本机连接端口正在使用，请联系服务方协助。错误编号 QTX-M105。" for a listener;
    // the socket's failures with the system's error number.
    void checkLocalPort(std::uint16_t port, double timeout, std::stop_token stop = {}) const;

    // Checks the port again and again, about every 150 ms, until it is free
    // (returns) or 3 seconds have passed (the last check's error). A stop
    // request ends the wait with TaskCancelled. The port is the proxy's
    // outside tests.
    void waitForPortRelease(std::stop_token stop = {}, std::uint16_t port = proxyPort) const;

    // One exit-address probe within `budget` seconds: the connection
    // daemon's listener on 7890 is verified (at most 2 s), curl fetches the
    // IP-echo service through it, and a probe that answered counts only
    // when the same listener still serves afterwards (a second check of 1 s,
    // which may run past the budget). Nothing listening: exit code 7; 0.2 s
    // or less left after the first check: exit code 28, curl not started. A
    // changed or vanished listener: "检测期间代理进程身份变化，结果不能判定为通过；未操作任何进程。".
    ExitProbe selfTestProbe(double budget, std::stop_token stop = {}) const;

    // The readiness wait's pause after a failed probe: `seconds`, ended
    // early when nothing listened on 127.0.0.1:7890 as it began and a core
    // starts listening there, so the next probe does not wait out the rest
    // of the pause for a core that is already up. A stop request ends it
    // with TaskCancelled.
    void pauseUntilListening(double seconds, std::stop_token stop = {}) const;

    // What the checks read of their tools' output, on its own so it can be
    // tried with any output. lsof's "-F" fields: the pids of its "p" lines
    // that are 32-bit decimal numbers and the addresses of its "n" lines
    // (without the "n"), in order.
    struct ListeningSockets {
        std::vector<std::int32_t> pids;
        std::vector<std::string> addresses;
    };
    static ListeningSockets readListeningSockets(BytesView lsofOutput);
    // ps's "lstart= comm=" line: the output without its surrounding white
    // space.
    static std::string readProcessDescription(BytesView psOutput);
    // Whether launchctl's description has a line that is only leading white
    // space, "pid = " and the process id.
    static bool printsPid(BytesView launchctlOutput, std::string_view pid);

    // curl's "--max-time" for the time left: at least 0.1 s, 0.3 s below
    // it, two decimals with a point whatever the process locale.
    static std::string probeTimeLimit(double remaining);

private:
    const Host host_;
};

}  // namespace talvo
