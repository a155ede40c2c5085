/*
 * Implements the shared end-to-end helpers. Shell commands run through popen, wrapped in setpriv
 * when they must run as another user. In-process work as a user runs in a forked child that
 * switches groups, gid and uid. Polling loops watch launchctl and lsof output, and further helpers
 * manage files in the owner's private data directory. Exit statuses follow the shell's rule of an
 * exit code, or 128 plus the signal. ConnectionDaemonTest::SetUp depends on SandboxTest::SetUp
 * running first and returns early when that skipped.
 */
#include "tests/e2e/SandboxSupport.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/Sha256.hpp"
#include "core/UniqueFd.hpp"
#include "platform/SystemPaths.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo::e2e {

// Each quote closes the quoted span, adds an escaped quote and reopens it, so it's becomes
// 'it'\''s' and the shell sees one word whatever the text holds.
std::string shellQuote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

CommandResult run(const std::string& command, uid_t uid) {
    // For a non-root uid the command is quoted again and run by a fresh /bin/sh under setpriv,
    // with the gid set to the uid number and the user's supplementary groups added.
    std::string line = uid == 0 ? command
                                : "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
                                      " --init-groups /bin/sh -c " + shellQuote(command);
    CommandResult result;
    FILE* pipe = ::popen(line.c_str(), "r");
    // If popen fails, the result keeps status -1 and empty output.
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        result.output.append(buffer, n);
    int status = ::pclose(pipe);
    // A death by signal is folded into the shell's convention, so SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

int asUser(uid_t uid, const std::function<int()>& body) {
    pid_t child = ::fork();
    if (child == 0) {
        passwd* entry = ::getpwuid(uid);
        // Without a passwd entry, the gid equals the uid and the supplementary groups are cleared.
        gid_t gid = entry ? entry->pw_gid : uid;
        // Groups are changed before setgid and setuid, because a child that has dropped root may
        // no longer change them. Any failure exits 120, which the caller cannot tell apart from a
        // body that returned 120.
        if ((entry && ::initgroups(entry->pw_name, gid) != 0) || (!entry && ::setgroups(0, nullptr) != 0) ||
            ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(120);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void writeSetting(std::string_view name, std::string_view value) {
    const std::string path = std::string(paths::standinSettingsDirectory) + "/" + std::string(name);
    std::ofstream(path, std::ios::trunc) << value << "\n";
    ::chmod(path.c_str(), 0644);
}

AccessProfile sandboxProfile() {
    const std::string certificate = test::readFile(std::string(paths::standinToolsDirectory) + "/ipecho.crt");
    return AccessProfile("e2e-01", "127.0.0.2", 8443, "node.example", certificate, "127.0.0.2", "0123456789abcDEF",
                         "alice.w", "secret-password-Zq9");
}

std::string committedConfiguration() {
    return textOf(sandboxProfile().configurationData(false, std::nullopt));
}

void commitConfiguration(const std::string& configuration, const std::string& receiptMembers) {
    // The hash covers the exact configuration bytes that config.json receives, so both must come
    // from the same string.
    std::string receipt = R"({"schema":1,"serviceOwned":true,"configurationHash":")" + sha256Hex(configuration) + "\"";
    if (!receiptMembers.empty())
        receipt += "," + receiptMembers;
    receipt += "}";
    const int status = asUser(ownerUid, [&] {
        ::umask(077);
        const std::filesystem::path directory(privateDirectory);
        std::error_code error;
        std::filesystem::create_directories(directory, error);
        if (error || ::chmod(directory.c_str(), 0700) != 0)
            return 1;
        for (const auto& [name, text] : {std::pair{"config.json", &configuration}, {"receipt.json", &receipt}}) {
            std::ofstream out(directory / name, std::ios::trunc);
            out << *text;
            if (!out)
                return 1;
        }
        return 0;
    });
    ASSERT_EQ(status, 0) << "cannot commit the owner's configuration";
}

void removePrivateFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(std::string(privateDirectory), ignored);
}

bool instanceLockHeld() {
    const std::string path = std::string(privateDirectory) + "/ui.lock";
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // The lock counts as held only when a nonblocking exclusive flock fails with EWOULDBLOCK. A
    // missing file or any other error reads as not held, and a lock this call takes itself is
    // released when the descriptor closes.
    return file && ::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

void ConnectionDaemonTest::SetUp() {
    SandboxTest::SetUp();
    // GTEST_SKIP in the base SetUp only returns from that function, so the skip must be checked
    // here before anything is written as root.
    if (IsSkipped())
        return;
    commitConfiguration(committedConfiguration());
}

void ConnectionDaemonTest::TearDown() {
    if (::geteuid() == 0) {
        run("/bin/sh " + shellQuote(script) + " uninstall");
        removePrivateFiles();
    }
}

pid_t printedPid(std::string_view target) {
    auto printed = run("launchctl print " + shellQuote(target) + " 2>/dev/null");
    std::smatch match;
    // Matches a line such as "\tpid = 4312\n" and yields 4312.
    static const std::regex pid(R"((?:^|\n)\s*pid = (\d+)\n)");
    if (printed.status != 0 || !std::regex_search(printed.output, match, pid))
        return 0;
    return static_cast<pid_t>(std::stol(match[1]));
}

pid_t listenerPid(int port) {
    auto listed = run("/usr/sbin/lsof -nP -a -iTCP:" + std::to_string(port) + " -sTCP:LISTEN -Fp 2>/dev/null");
    // lsof -Fp prints one "p<pid>" line per process; stol reads only the first line's digits, so
    // "p812\n" gives 812.
    if (listed.status != 0 || listed.output.size() < 2 || listed.output[0] != 'p')
        return 0;
    return static_cast<pid_t>(std::stol(listed.output.substr(1)));
}

bool pollFor(double seconds, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (done())
            return true;
        // done is asked before the deadline is checked, so it runs at least once even for zero
        // seconds.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool reapedWithin(pid_t child, double seconds, int& status) {
    return pollFor(seconds, [&] {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        // Any waitpid error other than EINTR, such as ECHILD, also ends the wait and counts as
        // ended.
        return done == child || (done < 0 && errno != EINTR);
    });
}

void endChild(pid_t child, double seconds) {
    int status = 0;
    ::kill(child, SIGTERM);
    if (!reapedWithin(child, seconds, status)) {
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        reapedWithin(child, 10, status);
    }
}

pid_t waitForListener(int port, double seconds) {
    pid_t pid = 0;
    // pid keeps the last value the lambda assigned, which is 0 if the deadline passed.
    pollFor(seconds, [&] { return (pid = listenerPid(port)) != 0; });
    return pid;
}

bool waitForNoListener(int port, double seconds) {
    return pollFor(seconds, [&] { return listenerPid(port) == 0; });
}

void SandboxTest::SetUp() {
    if (::geteuid() != 0)
        GTEST_SKIP() << "end-to-end tests need root; run them through scripts/sandbox";
    struct stat info {};
    if (::stat(std::string(paths::serviceManagerSocket).c_str(), &info) != 0 ||
        ::stat(std::string(app).c_str(), &info) != 0)
        GTEST_SKIP() << "end-to-end tests run only inside scripts/sandbox";
}

}  // namespace talvo::e2e
