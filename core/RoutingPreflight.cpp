/*
 * Runs the system's route and interface tools as child processes and judges their text. run spawns
 * one tool with a fixed environment and descriptors, reads its standard output through a
 * non-blocking pipe under a deadline and a size cap, and leaves reaping to Child on every way out;
 * snapshot calls run three times. assertRouteTables and hasRoutingInterface share routeRows, which
 * turns both route tables into rows of tokens, and compare each row's first token with every route
 * prefix in its long and its short spelling.
 */
#include "core/RoutingPreflight.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "core/SystemRoutingError.hpp"
#include "core/SystemRoutingPlan.hpp"
#include "core/Text.hpp"
#include "core/UniqueFd.hpp"

namespace talvo {
namespace {

using namespace std::chrono_literals;

// Measured from just before the read loop, not from the spawn, and checked on every pass, so a
// tool that keeps writing without pause still fails.
constexpr auto toolDeadline = 3s;
// Checked after each append, so output may pass this by up to one readChunk before the run fails.
constexpr std::size_t outputCap = 262144;
constexpr std::size_t readChunk = 8192;
constexpr auto pollInterval = 10ms;
// How long a terminated tool gets to exit before it is killed outright, so
// a tool that ignores SIGTERM is still reaped.
constexpr auto terminateGrace = 1s;

// Both loops below index shortPrefixes with every index of routePrefixes, so routePrefixes must
// hold no more than four entries, in the same order as shortPrefixes.
constexpr auto& routePrefixes = SystemRoutingPlan::routePrefixes;
// The same prefixes as a route row may also name them, index for index.
constexpr std::array<std::string_view, 4> shortPrefixes = {"0/1", "128/1", "::/1", "8000::/1"};

[[noreturn]] void fail(SystemRoutingError error) { throw SystemRoutingException(error); }

// One started tool. Whatever path leaves the scope, the child is reaped:
// a still running child is terminated first, and killed if it lingers.
class Child {
public:
    explicit Child(pid_t pid) noexcept : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { terminate(); }

    // True once the child has exited (and been reaped).
    bool exited() noexcept {
        // The status is cached once waitpid has reported it: after reaping, the pid may be reused,
        // so it must never be waited on or signalled again.
        if (!status_) {
            int status = 0;
            pid_t result;
            do {
                // WNOHANG gives 0 while the child runs; an error other than EINTR also leaves
                // status_ empty, and the child counts as still running.
                result = ::waitpid(pid_, &status, WNOHANG);
            } while (result < 0 && errno == EINTR);
            if (result == pid_) {
                status_ = status;
            }
        }
        return status_.has_value();
    }

    bool succeeded() noexcept { return exited() && WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0; }

    // The destructor calls this, so it also runs when run() throws. It returns at once for a child
    // that has already been reaped.
    void terminate() noexcept {
        if (exited()) {
            return;
        }
        ::kill(pid_, SIGTERM);
        const auto giveUp = std::chrono::steady_clock::now() + terminateGrace;
        while (!exited() && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(pollInterval);
        }
        if (exited()) {
            return;
        }
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = status;
    }

private:
    const pid_t pid_;
    std::optional<int> status_;
};

// Keeps a pipe end away from descriptors 0 to 2, which the child's file
// actions overwrite, in case this process runs with a standard stream closed.
UniqueFd aboveStandardStreams(int fd) {
    UniqueFd owned(fd);
    if (fd > STDERR_FILENO) {
        return owned;
    }
    // F_DUPFD_CLOEXEC returns the lowest free descriptor of 3 or more and keeps close-on-exec set.
    // For example, with standard input closed, pipe2 may hand out 0, which moves to 3 or above.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
        throw std::system_error(errno, std::generic_category(), "fcntl");
    }
    return UniqueFd(moved);
}

class SpawnActions {
public:
    // The posix_spawn functions return an error number instead of setting errno, and check turns
    // it into std::system_error. A failed init throws before any destructor could run on an
    // uninitialised object.
    SpawnActions() { check(::posix_spawn_file_actions_init(&actions_)); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() noexcept { return &actions_; }

    static void check(int error) {
        if (error != 0) {
            throw std::system_error(error, std::generic_category(), "posix_spawn");
        }
    }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() {
        SpawnActions::check(::posix_spawnattr_init(&attributes_));
        // The tool starts with default signal handling and nothing blocked,
        // whatever this process changed for itself.
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        SpawnActions::check(::posix_spawnattr_setsigdefault(&attributes_, &all));
        SpawnActions::check(::posix_spawnattr_setsigmask(&attributes_, &none));
        SpawnActions::check(::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() noexcept { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// Route rows: both tables, split into lines, each line into tokens at runs
// of white space; empty lines dropped.
std::vector<std::vector<std::string>> routeRows(std::string_view ipv4, std::string_view ipv6) {
    std::string joined;
    joined.reserve(ipv4.size() + 1 + ipv6.size());
    joined.append(ipv4).append("\n").append(ipv6);

    std::vector<std::vector<std::string>> rows;
    std::size_t start = 0;
    // The <= takes the last line even when the text has no final newline; after it, start passes
    // size() and the loop ends. A trailing newline yields an empty line, which is dropped.
    while (start <= joined.size()) {
        std::size_t end = joined.find('\n', start);
        if (end == std::string::npos) {
            end = joined.size();
        }
        const std::string_view line(joined.data() + start, end - start);
        std::vector<std::string> tokens;
        std::string token;
        const auto flush = [&] {
            if (!token.empty()) {
                tokens.push_back(std::move(token));
                token.clear();
            }
        };
        // A line of valid UTF-8 splits at whatever isUnicodeWhitespace accepts. A line that fails
        // to decode splits byte by byte at space and at tab through carriage return. For example,
        // "default link#4 UCS utun3" gives four tokens either way.
        if (const auto scalars = decodeUtf8(line)) {
            for (const char32_t scalar : *scalars) {
                if (isUnicodeWhitespace(scalar)) {
                    flush();
                } else {
                    appendUtf8(token, scalar);
                }
            }
        } else {
            for (const char c : line) {
                if (c == ' ' || (c >= '\t' && c <= '\r')) {
                    flush();
                } else {
                    token += c;
                }
            }
        }
        flush();
        // Every row kept has at least one token, which hasRoutingInterface relies on when it reads
        // row.front().
        if (!tokens.empty()) {
            rows.push_back(std::move(tokens));
        }
        start = end + 1;
    }
    return rows;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

RoutingPreflight::RoutingPreflight(std::string netstat, std::string ifconfig)
    : netstat_(std::move(netstat)), ifconfig_(std::move(ifconfig)) {}

RoutingPreflight::Snapshot RoutingPreflight::snapshot() const {
    Snapshot snapshot;
    snapshot.ipv4 = run(netstat_, {"-rn", "-f", "inet"});
    snapshot.ipv6 = run(netstat_, {"-rn", "-f", "inet6"});
    snapshot.interfaces = run(ifconfig_, {"-a"});
    return snapshot;
}

std::string RoutingPreflight::run(const std::string& executable, const std::vector<std::string>& arguments) {
    int ends[2];
    // O_CLOEXEC keeps both ends out of the tool. The dup2 action below gives the child its own
    // standard output, which is not close-on-exec.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    readEnd = aboveStandardStreams(readEnd.release());
    writeEnd = aboveStandardStreams(writeEnd.release());

    SpawnActions actions;
    // These actions run in the child in the order added. Standard input and error go to the null
    // device and standard output to the pipe, then every descriptor above 2 is closed, the child's
    // pipe ends included.
    SpawnActions::check(::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    SpawnActions::check(::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO));
    SpawnActions::check(::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0));
    // Nothing this process holds reaches the tool, not even a descriptor a
    // caller deliberately left open across exec (the routing lease).
    SpawnActions::check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1));
    SpawnAttributes attributes;

    std::vector<std::string> argumentTexts;
    argumentTexts.reserve(arguments.size() + 1);
    // The executable path doubles as argv[0]. argv points into argumentTexts, which must outlive
    // the posix_spawn call.
    argumentTexts.push_back(executable);
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argumentTexts) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::string path = "PATH=" + std::string(paths::childSearchPath);
    std::string lang = "LANG=C";
    char* envp[] = {path.data(), lang.data(), nullptr};

    pid_t pid = 0;
    const int spawnError = ::posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(), envp);
    if (spawnError != 0) {
        throw std::system_error(spawnError, std::generic_category(), "posix_spawn");
    }
    Child child(pid);

    // The parent's write end must be closed before reading. While it stays open the pipe never
    // reports end of file, and the loop would run into the deadline.
    if (!writeEnd.close()) {
        throw std::system_error(errno, std::generic_category(), "close");
    }
    const int flags = ::fcntl(readEnd.get(), F_GETFL);
    // Non-blocking reads let the loop check the deadline and the child instead of waiting inside
    // read.
    if (flags < 0 || ::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        fail(SystemRoutingError::unavailable);
    }

    const auto deadline = std::chrono::steady_clock::now() + toolDeadline;
    std::string output;
    char buffer[readChunk];
    for (;;) {
        const ssize_t count = ::read(readEnd.get(), buffer, sizeof buffer);
        if (count > 0) {
            output.append(buffer, std::size_t(count));
        } else if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            fail(SystemRoutingError::unavailable);
        }
        if (output.size() > outputCap || std::chrono::steady_clock::now() > deadline) {
            fail(SystemRoutingError::unavailable);
        }
        if (count > 0) {
            continue;
        }
        // End of file alone is not enough, because the child may still be exiting. The loop sleeps
        // and polls until waitpid reports the child.
        if (count == 0 && child.exited()) {
            break;
        }
        std::this_thread::sleep_for(pollInterval);
    }
    // Checked only after the child is reaped, so a tool that printed valid text but exited
    // non-zero or by a signal still fails.
    if (!child.succeeded() || !isValidUtf8(output)) {
        fail(SystemRoutingError::unavailable);
    }
    return output;
}

void RoutingPreflight::assertRouteTables(std::string_view ipv4, std::string_view ipv6, std::string_view interfaces) {
    for (const std::string_view table : {ipv4, ipv6}) {
        // A table without the header words cannot be judged and counts as a conflict rather than
        // as free.
        if (!contains(table, "Destination") || !contains(table, "Netif")) {
            fail(SystemRoutingError::networkConflict);
        }
    }
    for (const auto& row : routeRows(ipv4, ipv6)) {
        if (row.size() < 4) {
            continue;
        }
        const std::string& destination = row.front();
        for (std::size_t i = 0; i < routePrefixes.size(); ++i) {
            // Any match in either table fails, whatever interface the row names. This check
            // therefore also fails while the four prefixes are routed through a utun interface,
            // the state hasRoutingInterface accepts.
            if (destination == routePrefixes[i] || destination == shortPrefixes[i]) {
                fail(SystemRoutingError::networkConflict);
            }
        }
        if (destination == "default") {
            // Every token of a default row is searched, not only the interface column.
            for (const std::string& token : row) {
                if (token.starts_with("utun") || token.starts_with("ppp") || token.starts_with("ipsec")) {
                    fail(SystemRoutingError::networkConflict);
                }
            }
        }
    }
    // Only A-F lower-case to the hexadecimal digits searched for, so ASCII
    // case folding finds exactly what full Unicode folding would.
    if (contains(interfaces, "198.18.240.") || contains(asciiLowercase(interfaces), "fd6e:7e76:656e:")) {
        fail(SystemRoutingError::networkConflict);
    }
}

bool RoutingPreflight::hasRoutingInterface(const Snapshot& snapshot) {
    const auto rows = routeRows(snapshot.ipv4, snapshot.ipv6);
    std::optional<std::string> shared;
    for (std::size_t i = 0; i < routePrefixes.size(); ++i) {
        const std::vector<std::string>* match = nullptr;
        for (const auto& row : rows) {
            // Two rows for one prefix, counting both spellings and both tables, make the answer
            // false at once.
            if (row.front() == routePrefixes[i] || row.front() == shortPrefixes[i]) {
                if (match != nullptr) {
                    return false;
                }
                match = &row;
            }
        }
        if (match == nullptr) {
            return false;
        }
        const std::string* interface = nullptr;
        for (const std::string& token : *match) {
            // Only the first token starting with utun counts, and its full name, such as utun3,
            // must match for all four prefixes.
            if (token.starts_with("utun")) {
                interface = &token;
                break;
            }
        }
        // For example, prefixes through utun3, utun3 and utun4 stop at the third with false.
        if (interface == nullptr || (shared && *shared != *interface)) {
            return false;
        }
        shared = *interface;
    }
    return contains(snapshot.interfaces, "198.18.240.1") &&
           contains(asciiLowercase(snapshot.interfaces), "fd6e:7e76:656e::1");
}

}  // namespace talvo
