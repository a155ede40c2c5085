/*
 * Runs lsof, ps, launchctl and curl through Host's runner and reads their captured output with the
 * static parsers. verifiedListener is the central step: it shares one deadline across its three
 * children and returns the pid-and-process identity. selfTestProbe takes that identity before and
 * after curl to notice a restarted listener. checkLocalPort combines an lsof look with a real bind
 * test, and waitForPortRelease retries it within a fixed limit. Clocks, pauses and tool runs all
 * come from Host, so each can be replaced.
 */
#include "TalvoMac/runtime/ListenerChecks.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TalvoMac/base/UserFacingError.hpp"
#include "core/Cancellation.hpp"
#include "core/LossyUtf8.hpp"
#include "core/Text.hpp"
#include "core/UniqueFd.hpp"

namespace talvo {
namespace {

constexpr const char* listenerTimeout = "进程归属检查超时；未修改网络。";
constexpr const char* listenerUnconfirmed = "无法确认本机连接属于 Talvo IP；未操作其他程序。";
constexpr const char* listenerOccupied = "本机连接被其他程序占用；未关闭或替换任何程序。";
constexpr const char* listenerUnverified = "当前本机连接不属于已核实的 Talvo IP 服务；未修改网络。";
constexpr const char* portUncheckable = "无法检查本机连接端口。错误编号 QTX-M105。";
constexpr const char* portInUse = "本机连接端口正在使用，请联系服务方协助。错误编号 QTX-M105。";
constexpr const char* listenerChanged = "检测期间代理进程身份变化，结果不能判定为通过；未操作任何进程。";

// Release wait: 3 s in all, a retry every 0.15 s, and at least 0.05 s for an lsof run, so a nearly
// spent deadline still gets one real check.
constexpr double releaseLimit = 3.0;
constexpr double releaseRetry = 0.15;
constexpr double releaseShortestCheck = 0.05;
constexpr double probeFirstCheck = 2.0;
constexpr double probeSecondCheck = 1.0;
constexpr double probeTooLittle = 0.2;
// How often a pause looks for a new listener: far below the time a core
// takes to start, and a read of one small kernel table each time.
constexpr double listenerLook = 0.02;

// The non-empty lines of a tool's output.
std::vector<std::string> linesOf(BytesView output) {
    const std::string text = decodeUtf8Lossy(output);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The loop runs up to size() inclusive so a last line without a newline is taken. Empty lines
    // are dropped: "p12\n\nn1\n" gives "p12" and "n1".
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            lines.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return lines;
}

// A 32-bit signed decimal number: an optional sign, then digits only.
std::optional<std::int32_t> int32Of(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::int64_t magnitude = 0;
    for (const char digit : text) {
        magnitude = magnitude * 10 + (digit - '0');
        // The bound is max+1 so that -2147483648 still parses; checking after each digit keeps a
        // long digit string from overflowing int64.
        if (magnitude > std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1) {
            return std::nullopt;
        }
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    // A positive max+1 is refused here: "2147483648" fails while "-2147483648" passes.
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return std::int32_t(value);
}

[[noreturn]] void socketFailure(const char* prefix, int error, const char* suffix) {
    throw UserFacingError(std::string(prefix) + "（系统错误 " + std::to_string(error) + suffix);
}

// The bind test: a socket bound to 127.0.0.1:port, never listening, closed
// on every path.
void bindTest(std::uint16_t port) {
    const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        throw UserFacingError("无法检查本机连接，请稍后重试。");
    }
    // SO_REUSEADDR lets the bind succeed past connections lingering in TIME_WAIT, so only a real
    // bind conflict fails.
    const int reuse = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        socketFailure("无法检查本机连接端口", errno, "）。错误编号 QTX-M105。");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved before building the sentence, since later calls may change it; EADDRINUSE
        // picks the "not available now" prefix.
        const int error = errno;
        socketFailure(error == EADDRINUSE ? "本机连接端口暂不可用" : "无法检查本机连接端口", error,
                      "）。请联系服务方协助。错误编号 QTX-M105。");
    }
}

}  // namespace

ListenerChecks::ListeningSockets ListenerChecks::readListeningSockets(BytesView lsofOutput) {
    ListeningSockets sockets;
    for (const std::string& line : linesOf(lsofOutput)) {
        // linesOf yields only non-empty lines, so front() always has a character. A "p" line whose
        // pid does not parse is skipped, and other field letters are ignored.
        if (line.front() == 'p') {
            if (const auto pid = int32Of(std::string_view(line).substr(1))) {
                sockets.pids.push_back(*pid);
            }
        } else if (line.front() == 'n') {
            sockets.addresses.push_back(line.substr(1));
        }
    }
    return sockets;
}

std::string ListenerChecks::readProcessDescription(BytesView psOutput) {
    return std::string(trimWhitespace(decodeUtf8Lossy(psOutput)));
}

bool ListenerChecks::printsPid(BytesView launchctlOutput, std::string_view pid) {
    // The rest of the line after leading white space must equal this whole text, so "pid = 12"
    // does not match a line reading "pid = 123".
    const std::string wanted = "pid = " + std::string(pid);
    for (const std::string& line : linesOf(launchctlOutput)) {
        const std::size_t start = line.find_first_not_of(" \t\r\v\f");
        if (start != std::string::npos && std::string_view(line).substr(start) == wanted) {
            return true;
        }
    }
    return false;
}

double ListenerChecks::systemUptime() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool ListenerChecks::anyListener(std::uint16_t port) {
    // Lines of "sl local_address rem_address st ...", the local address as
    // hexadecimal "ADDRESS:PORT", the state 0A for a listening socket.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // The first line is the column header and is skipped.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const std::size_t colon = local.rfind(':');
        if (state != "0A" || colon == std::string::npos) {
            continue;
        }
        // Only the text after the last colon is parsed, as hexadecimal, and all of it must parse:
        // a local address ending ":1ED2" gives 7890.
        unsigned value = 0;
        const char* first = local.data() + colon + 1;
        const char* last = local.data() + local.size();
        const auto parsed = std::from_chars(first, last, value, 16);
        if (parsed.ec == std::errc() && parsed.ptr == last && value == port) {
            return true;
        }
    }
    return false;
}

void ListenerChecks::pauseUntilListening(double seconds, std::stop_token stop) const {
    // If something already listens at the start, the whole pause runs, because a new listener
    // could not be told apart from the old one.
    if (host_.listening(proxyPort)) {
        host_.pause(seconds, stop);
        return;
    }
    const double end = host_.uptime() + seconds;
    for (;;) {
        const double left = end - host_.uptime();
        if (!(left > 0)) {
            return;
        }
        // Slices of at most listenerLook let a new listener end the pause within about 20 ms; the
        // last slice is cut to the time left.
        host_.pause(std::min(left, listenerLook), stop);
        if (host_.listening(proxyPort)) {
            return;
        }
    }
}

ListenerChecks::ListenerChecks() : ListenerChecks(Host()) {}

ListenerChecks::ListenerChecks(Host host) : host_(std::move(host)) {}

std::optional<std::string> ListenerChecks::verifiedListener(int port, std::string_view service, double timeout,
                                                            std::stop_token stop) const {
    // One deadline serves all three children: each run gets only the time left, and none starts
    // once it is spent.
    const double deadline = host_.uptime() + timeout;
    const auto run = [&](std::string_view tool, const std::vector<std::string>& arguments) {
        const double remaining = deadline - host_.uptime();
        if (!(remaining > 0)) {
            throw UserFacingError(listenerTimeout);
        }
        return host_.run(std::filesystem::path(tool), arguments, true, remaining, stop);
    };

    const std::string portText = std::to_string(port);
    const CommandResult listed = run(paths::lsof, {"-nP", "-a", "-iTCP:" + portText, "-sTCP:LISTEN", "-Fpn"});
    // Status 1 with no output is lsof's "nothing listens", the only case that returns none.
    if (listed.status == 1 && listed.data.empty()) {
        return std::nullopt;
    }
    if (listed.status != 0) {
        throw UserFacingError(listenerUnconfirmed);
    }
    const ListeningSockets sockets = readListeningSockets(listed.data);
    // One process, one socket, on the loopback address alone: a second
    // socket, an IPv6 or wildcard listener or another address all fail.
    if (sockets.pids.size() != 1 || sockets.addresses != std::vector<std::string>{"127.0.0.1:" + portText}) {
        throw UserFacingError(listenerOccupied);
    }

    // The pid is formatted from the parsed number, so the same canonical decimal text goes to ps
    // and to printsPid.
    const std::string pid = std::to_string(sockets.pids.front());
    // ps, then launchctl, one after the other; both answers are in before
    // either is judged.
    const CommandResult described = run(paths::ps, {"-p", pid, "-o", "lstart=", "-o", "comm="});
    const CommandResult printed = run(paths::launchctl, {"print", std::string(service)});
    const std::string process = readProcessDescription(described.data);
    // ends_with compares the tail of the ps line with the core path, since the line begins with
    // the start time.
    if (described.status != 0 || !process.ends_with(host_.core.string()) || printed.status != 0 ||
        !printsPid(printed.data, pid)) {
        throw UserFacingError(listenerUnverified);
    }
    // The start time in the identity makes a reused pid belonging to a new process compare
    // unequal.
    return pid + "|" + process;
}

void ListenerChecks::checkLocalPort(std::uint16_t port, double timeout, std::stop_token stop) const {
    const std::string portText = std::to_string(port);
    const CommandResult listed =
        host_.run(std::filesystem::path(paths::lsof), {"-nP", "-a", "-i4TCP:" + portText, "-sTCP:LISTEN", "-Fn"}, true,
                  timeout, std::move(stop));
    const std::vector<std::string> addresses = readListeningSockets(listed.data).addresses;
    // Status 1 with nothing written is lsof's "nothing listens".
    const bool nothingListens = listed.status == 1 && listed.data.empty();
    // Status 0 with no parsed address counts as no usable answer, like any other status.
    if (!nothingListens && !(listed.status == 0 && !addresses.empty())) {
        throw UserFacingError(portUncheckable);
    }
    for (const std::string& address : addresses) {
        // A listener on another specific address does not take 127.0.0.1;
        // the bind test decides.
        if (address == "127.0.0.1:" + portText || address == "*:" + portText) {
            throw UserFacingError(portInUse);
        }
    }
    // The bind test runs even when lsof listed no matching address; its failure is the final
    // answer.
    bindTest(port);
}

void ListenerChecks::waitForPortRelease(std::stop_token stop, std::uint16_t port) const {
    const double deadline = host_.uptime() + releaseLimit;
    for (;;) {
        try {
            // Each check gets the time left, but never less than releaseShortestCheck.
            checkLocalPort(port, std::max(deadline - host_.uptime(), releaseShortestCheck), stop);
            return;
        } catch (...) {
            // A stop request takes precedence over the port's error. Otherwise the error is
            // rethrown only when no room is left for another retry.
            throwIfCancelled(stop);
            if (!(deadline - host_.uptime() > releaseRetry)) {
                throw;
            }
        }
        host_.pause(releaseRetry, stop);
    }
}

std::string ListenerChecks::probeTimeLimit(double remaining) {
    // Example: remaining 5 gives "4.70"; remaining 0.25 gives max(-0.05, 0.1), "0.10". to_chars
    // does not use the locale.
    const double limit = std::max(remaining - 0.3, 0.1);
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, limit, std::chars_format::fixed, 2);
    return std::string(text, result.ptr);
}

ExitProbe ListenerChecks::selfTestProbe(double budget, std::stop_token stop) const {
    const double start = host_.uptime();
    // The first check gets min(budget, 2 s), so a small budget is not overrun here.
    const auto before = verifiedListener(proxyPort, connectionTarget, std::min(budget, probeFirstCheck), stop);
    if (!before) {
        return {7, "", false};
    }
    // Time spent on the first check comes out of the budget before curl's limits are set.
    const double remaining = budget - (host_.uptime() - start);
    if (remaining <= probeTooLittle) {
        return {28, "", false};
    }
    const std::vector<std::string> arguments = {
        "-q",
        "-4",
        "--silent",
        "--fail",
        "--max-time",
        probeTimeLimit(remaining),
        "--connect-timeout",
        "3",
        "--max-filesize",
        "128",
        "--proxy",
        "http://127.0.0.1:" + std::to_string(proxyPort),
        "--noproxy",
        "",
        "--write-out",
        "\nTALVO_METRIC|%{time_connect}|%{http_connect}|%{time_total}",
        host_.echoAddress,
    };
    // curl's --max-time sits 0.3 s below the runner's limit, so curl normally ends first and
    // reports its own exit code.
    const CommandResult fetched = host_.run(std::filesystem::path(paths::curl), arguments, true, remaining, stop);
    const std::string output = decodeUtf8Lossy(fetched.data);
    // A failed fetch returns curl's status at once, without the second listener check.
    if (fetched.status != 0) {
        return ExitProbe::parse(fetched.status, output);
    }
    const auto after = verifiedListener(proxyPort, connectionTarget, probeSecondCheck, stop);
    // The identities must match exactly; a core restarted during the fetch has a new pid or start
    // time and fails the probe.
    if (!after || *after != *before) {
        throw UserFacingError(listenerChanged);
    }
    return ExitProbe::parse(0, output);
}

}  // namespace talvo
