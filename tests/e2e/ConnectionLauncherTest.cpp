// The connection launcher as the service manager runs it: it becomes the
// owner, checks what the desktop app committed and replaces itself by the
// proxy core; the app's control path, listener check and network self-test
// work against it.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TalvoMac/base/UserFacingError.hpp"
#include "TalvoMac/runtime/ListenerChecks.hpp"
#include "TalvoMac/runtime/NativeBackground.hpp"
#include "tests/e2e/SandboxSupport.hpp"

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This path must match the core's -c argument checked below and in the pgrep pattern.
const std::string configurationPath = std::string(privateDirectory) + "/config.json";
const std::string receiptPath = std::string(privateDirectory) + "/receipt.json";
constexpr const char* extraGroup = "talvo-e2e";
// Group added for the owner in SetUp, so the core's supplementary groups can be checked for it.
constexpr gid_t extraGroupId = 6001;

// Whole file as bytes; a missing file reads as the empty string.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// getline splitting: a trailing separator adds no empty part, so "a\0b\0" gives {"a", "b"}, which
// suits the NUL-ended cmdline and environ; adjacent separators do give empty parts.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

// The values of one line of /proc/<pid>/status ("Uid:", "Groups:").
std::vector<std::string> statusValues(pid_t pid, const std::string& key) {
    // rfind at 0 is a prefix test; the rest is split on whitespace, so
    // "Uid:\t1000\t1000\t1000\t1000" gives four values.
    for (const auto& line : split(readAll("/proc/" + std::to_string(pid) + "/status"), '\n')) {
        if (line.rfind(key, 0) == 0) {
            std::istringstream in(line.substr(key.size()));
            return {std::istream_iterator<std::string>(in), {}};
        }
    }
    return {};
}

// The owner's groups as the user database gives them, sorted.
std::vector<std::string> ownerGroups() {
    // Room for 64 groups; getgrouplist sets count to the number of groups, and a negative count is
    // treated as none.
    std::vector<gid_t> groups(64);
    int count = int(groups.size());
    ::getgrouplist(std::string(ownerName).c_str(), ownerUid, groups.data(), &count);
    groups.resize(std::size_t(std::max(count, 0)));
    std::vector<std::string> texts;
    for (gid_t group : groups)
        texts.push_back(std::to_string(group));
    // Sorted as text, as the groups it is compared with are.
    std::sort(texts.begin(), texts.end());
    return texts;
}

// The job's last exit code once it has run and ended, or none within the
// time.
std::optional<std::string> waitForJobExit(double seconds) {
    // Polls launchctl print every 50 ms. An exit counts only once no "pid = " line is shown and
    // the last exit code is not "(never", the token \S+ takes from a job that has never exited.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    static const std::regex exited(R"(\n\s*last exit code = (\S+)\n)");
    while (std::chrono::steady_clock::now() < deadline) {
        const auto printed = run("launchctl print " + shellQuote(connectionTarget) + " 2>/dev/null");
        std::smatch match;
        if (printed.output.find("pid = ") == std::string::npos && std::regex_search(printed.output, match, exited) &&
            match[1] != "(never")
            return match[1].str();
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// The code signing of the installed app as the app itself would see it:
// its own code is the installed bundle's main executable.
class InstalledAppSignature : public CodeSignature {
public:
    fs::path ownCode() const override { return std::string(app) + "/Contents/MacOS/Talvo IP"; }
    void checkValidity(const fs::path& code, std::uint32_t flags,
                       std::optional<std::string_view> requirement) const override {
        systemCodeSignature().checkValidity(code, flags, requirement);
    }
    SigningInformation signingInformation(const fs::path& code) const override {
        return systemCodeSignature().signingInformation(code);
    }
    void checkOpenExecutable(int descriptor, const fs::path& path, std::uint32_t flags,
                             std::string_view requirement) const override {
        systemCodeSignature().checkOpenExecutable(descriptor, path, flags, requirement);
    }
};

class ConnectionLauncherTest : public ConnectionDaemonTest {
protected:
    // After the base setup, a skipped test stops here; the group line name:x:gid:owner is appended
    // to /etc/group once, only if the group is absent.
    void SetUp() override {
        ConnectionDaemonTest::SetUp();
        if (IsSkipped())
            return;
        // A supplementary group of the owner, to see the launcher take it.
        if (::getgrnam(extraGroup) == nullptr) {
            std::ofstream(fs::path("/etc/group"), std::ios::app)
                << extraGroup << ":x:" << extraGroupId << ":" << ownerName << "\n";
        }
    }

    // Runs the management script directly with sh, with no prompt in between, and returns its exit
    // status.
    static int action(std::string_view word) {
        return run("/bin/sh " + shellQuote(script) + " " + std::string(word)).status;
    }

    // Listener checks that accept only the installed core binary as the listener.
    static ListenerChecks listenerChecks() {
        ListenerChecks::Host host;
        host.core = std::string(installedCore);
        return ListenerChecks(std::move(host));
    }

    // The core serving 7890 is the daemon's own process, turned into the
    // core, running as the owner with the owner's groups and environment.
    static void expectCoreRunsAsOwner(pid_t pid) {
        // The job's printed pid equals the listener's pid, so the launcher replaced itself with
        // the core instead of starting a child.
        EXPECT_EQ(printedPid(connectionTarget), pid);
        const std::string proc = "/proc/" + std::to_string(pid);
        EXPECT_EQ(fs::read_symlink(proc + "/exe"), installedCore);
        EXPECT_EQ(split(readAll(proc + "/cmdline"), '\0'),
                  (std::vector<std::string>{std::string(installedCore), "run", "-c", configurationPath}));
        const std::string owner = std::to_string(ownerUid);
        // Real, effective, saved and filesystem ids must all be the owner's, and likewise for the
        // group ids.
        EXPECT_EQ(statusValues(pid, "Uid:"), std::vector<std::string>(4, owner));
        EXPECT_EQ(statusValues(pid, "Gid:"), std::vector<std::string>(4, owner));
        std::vector<std::string> groups = statusValues(pid, "Groups:");
        std::sort(groups.begin(), groups.end());
        EXPECT_EQ(groups, ownerGroups());
        // The extra group from SetUp must be among them, so the launcher took the owner's full
        // group list.
        EXPECT_NE(std::find(groups.begin(), groups.end(), std::to_string(extraGroupId)), groups.end());
        const auto environment = split(readAll(proc + "/environ"), '\0');
        for (const std::string variable : {"HOME=/Users/talvo", "USER=talvo", "LOGNAME=talvo"})
            EXPECT_NE(std::find(environment.begin(), environment.end(), variable), environment.end()) << variable;

        // The verified identity starts with the pid before the first '|' and ends with the core's
        // path.
        const auto identity = listenerChecks().verifiedListener(7890, connectionTarget, 4);
        ASSERT_TRUE(identity.has_value());
        EXPECT_EQ(identity->substr(0, identity->find('|')), std::to_string(pid));
        EXPECT_TRUE(identity->ends_with(installedCore)) << *identity;
    }
};

TEST_F(ConnectionLauncherTest, StartAndRestartTurnTheLauncherIntoTheOwnersCore) {
    ASSERT_EQ(action("start"), 0);
    const pid_t first = waitForListener(7890, 5);
    ASSERT_NE(first, 0);
    expectCoreRunsAsOwner(first);
    const auto before = listenerChecks().verifiedListener(7890, connectionTarget, 4);

    ASSERT_EQ(action("restart"), 0);
    pid_t second = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Waits up to 5 seconds for a listener whose pid is nonzero and differs from the first core's.
    while ((second = listenerPid(7890)) == 0 || second == first) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no new core after the restart";
        std::this_thread::sleep_for(50ms);
    }
    expectCoreRunsAsOwner(second);
    // The identity includes the pid, so a new core must give a different identity.
    EXPECT_NE(listenerChecks().verifiedListener(7890, connectionTarget, 4), before);
}

TEST_F(ConnectionLauncherTest, TheSelfTestReadsTheNodesExitThroughTheDaemonsCore) {
    ASSERT_EQ(action("start"), 0);
    ASSERT_NE(waitForListener(7890, 5), 0);
    EXPECT_EQ(listenerChecks().selfTestProbe(7.0), (ExitProbe{0, "127.0.0.2", true}));

    ASSERT_EQ(action("stop"), 0);
    listenerChecks().waitForPortRelease();
    EXPECT_EQ(listenerChecks().selfTestProbe(7.0), (ExitProbe{7, "", false}));
}

TEST_F(ConnectionLauncherTest, EveryRefusalEndsTheLauncherWithoutACore) {
    // Where the unchanged core is kept while one case alters it.
    const std::string backup = "/var/tmp/talvo-e2e-core";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        // No-op by default; only the case that alters the core needs an undo.
        std::function<void()> undo = [] {};
    };
    // Each case breaks a single condition the launcher checks: directory mode, a symlinked config,
    // receipt ownership, the uninstalling mark and the core's bytes.
    const Case cases[] = {
        {"private directory 0750", [] { ::chmod(std::string(privateDirectory).c_str(), 0750); }},
        {"config.json a symbolic link",
         [] {
             // The move and the link run as the owner, so the link itself belongs to the owner.
             ASSERT_EQ(run("cd " + shellQuote(privateDirectory) +
                               " && mv config.json committed.json && "
                               "ln -s committed.json config.json",
                           ownerUid)
                           .status,
                       0);
         }},
        {"receipt owned by root", [] { ::chown(receiptPath.c_str(), 0, 0); }},
        {"receipt marked uninstalling",
         [] { commitConfiguration(committedConfiguration(), R"("uninstalling":true)"); }},
        {"core changed by one byte",
         [&] {
             // cp -p keeps the core's mode and owner in the backup, and again when the undo copies
             // it back.
             ASSERT_EQ(run("cp -p " + shellQuote(installedCore) + " " + backup + " && printf x >> " +
                           shellQuote(installedCore))
                           .status,
                       0);
         },
         [&] { ASSERT_EQ(run("cp -p " + backup + " " + shellQuote(installedCore)).status, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        // start still returns 0; the refusal shows as a job that exits 0 within 10 seconds, no
        // listener and no process with the core's exact command line (pgrep status 1, no match).
        ASSERT_EQ(action("start"), 0);
        EXPECT_EQ(waitForJobExit(10), "0");
        EXPECT_EQ(listenerPid(7890), 0);
        EXPECT_EQ(run("pgrep -f -x " + shellQuote(std::string(installedCore) + " run -c " + configurationPath)).status,
                  1);
        // Undo, uninstall and recommit so that each case starts from the same committed state.
        c.undo();
        ASSERT_EQ(action("uninstall"), 0);
        removePrivateFiles();
        commitConfiguration(committedConfiguration());
    }
    // With every change undone the same start runs the core again.
    ASSERT_EQ(action("start"), 0);
    EXPECT_NE(waitForListener(7890, 5), 0);
}

TEST_F(ConnectionLauncherTest, TheAppsControlPathPassesTheInstalledBundleAndDrivesTheDaemon) {
    // Drives the daemon through the app's own path, with the installed bundle as the running
    // bundle; approval goes notRegistered, then enabled after start, then notFound after stop.
    const InstalledAppSignature signature;
    NativeBackground::Host host;
    host.runningBundle = Bundle(std::string(app));
    host.codeSignature = &signature;
    const NativeBackground background(host);

    EXPECT_EQ(background.daemonApprovalStatus(), ServiceStatus::notRegistered);
    background.perform(NativeBackground::Action::start);
    EXPECT_NE(waitForListener(7890, 5), 0);
    EXPECT_EQ(background.daemonApprovalStatus(), ServiceStatus::enabled);
    background.perform(NativeBackground::Action::stop);
    EXPECT_TRUE(waitForNoListener(7890, 5));
    EXPECT_EQ(background.daemonApprovalStatus(), ServiceStatus::notFound);

    // A resources directory others could write stops the action before
    // any prompt.
    const std::string resources = std::string(app) + "/Contents/Resources";
    // Group-writable Resources (0775) makes uninstall throw a UserFacingError before any prompt;
    // the mode is put back, and the plist still existing shows nothing was uninstalled.
    ASSERT_EQ(::chmod(resources.c_str(), 0775), 0);
    EXPECT_THROW(background.perform(NativeBackground::Action::uninstall), UserFacingError);
    ::chmod(resources.c_str(), 0755);
    EXPECT_TRUE(fs::exists(connectionPlist));
}

}  // namespace
}  // namespace talvo::e2e
