// scripts/profiles from the host, as a user of scripts/run runs it from
// another terminal: against a stand-in macOS in run mode holding two
// installed Talvo IP profiles and one the app handed over, it lists them by
// the window's numbers, removes one by the number in capitals and one in
// lower case, and refuses anything else without changing anything. With no
// run going, also when a run killed outright left its record, it says so.
// Then the same with the run's processes under a chroot, as on a machine
// entered with chroot. As root, outside the sandbox; without root the whole
// program is skipped.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string installedA = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
const std::string installedC = "9B2D7C1E-5A3F-4E8B-8C6D-1F0E2A4B6C8D";
const std::string handedB = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return text;
}

// A Talvo IP browser profile of `number` that forces one Chrome preference
// of its own, so its removal shows in the managed preferences.
std::string profile(const std::string& number) {
    std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>PayloadIdentifier</key>
	<string>com.talvo.ip.prototype.@lower@</string>
	<key>PayloadUUID</key>
	<string>@number@</string>
	<key>PayloadContent</key>
	<array>
		<dict>
			<key>PayloadType</key>
			<string>com.apple.ManagedClient.preferences</string>
			<key>PayloadContent</key>
			<dict>
				<key>com.google.Chrome</key>
				<dict>
					<key>Forced</key>
					<array>
						<dict>
							<key>mcx_preference_settings</key>
							<dict>
								<key>TestProfile@number@</key>
								<string>@number@</string>
							</dict>
						</dict>
					</array>
				</dict>
			</dict>
		</dict>
	</array>
</dict>
</plist>
)";
    for (const auto& [field, value] :
         {std::pair<std::string, std::string>{"@lower@", lower(number)}, {"@number@", number}}) {
        for (std::size_t at; (at = text.find(field)) != std::string::npos;) {
            text.replace(at, field.size(), value);
        }
    }
    return text;
}

// What scripts/profiles lists with `installed` installed and the handed-over
// profile waiting.
std::string listing(const std::vector<std::string>& installed) {
    std::string text = "Talvo IP browser profiles:\n";
    for (const std::string& number : installed) {
        text += "  installed                " + number + "\n";
    }
    return text + "  waiting to be installed  " + handedB + "\n";
}

struct Result {
    int status = -1;
    std::string output;  // standard output and error
};

Result shell(const std::string& command) {
    Result result;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            result.output.append(buffer, n);
        }
        const int status = ::pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return result;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Whether the user nobody, in no group of its own beyond nogroup, may pass
// through `directory`.
bool nobodyMayEnter(const fs::path& directory) {
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0) {
        return false;
    }
    const mode_t bit = status.st_uid == 65534 ? S_IXUSR : status.st_gid == 65534 ? S_IXGRP : S_IXOTH;
    return (status.st_mode & bit) != 0;
}

class ProfilesScriptTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startSandbox(""); }

    // Starts scripts/sandbox in run mode, with `machine` as its root
    // directory when given, holding two installed profiles and one handed
    // over, and waits until they are in place.
    static void startSandbox(const fs::path& machine) {
        const char* build = std::getenv("TALVO_BUILD_DIR");
        ASSERT_NE(build, nullptr);
        build_ = build;
        fixture_ = build_ / ("profiles-script-test." + std::to_string(::getpid()));
        fs::remove_all(fixture_);
        fs::create_directories(fixture_);
        const std::vector<std::pair<std::string, std::string>> files = {
            {"a", installedA}, {"c", installedC}, {"b", handedB}};
        for (const auto& [name, number] : files) {
            std::ofstream(fixture_ / (name + ".mobileconfig")) << profile(number);
        }
        // Installs A and C, leaves B where the app hands its profile over,
        // says so, and waits to be ended.
        const std::string script = R"(set -e
/usr/bin/profiles install -path "$1/a.mobileconfig"
/usr/bin/profiles install -path "$1/c.mobileconfig"
data='/Users/talvo/Library/Application Support/TalvoIP'
install -d -m 700 -o 501 -g 501 /Users/talvo/Library "/Users/talvo/Library/Application Support" "$data"
install -m 600 -o 501 -g 501 "$1/b.mobileconfig" "$data/TalvoIP-browser-prototype.mobileconfig"
echo ready
exec sleep 600
)";
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        sandbox_ = ::fork();
        ASSERT_GE(sandbox_, 0);
        if (sandbox_ == 0) {
            ::setsid();
            if (!machine.empty() && (::chroot(machine.c_str()) != 0 || ::chdir("/") != 0)) {
                ::_exit(127);
            }
            ::dup2(fds[1], STDOUT_FILENO);
            const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            ::dup2(null, STDIN_FILENO);
            ::execl("/bin/bash", "bash", TALVO_SANDBOX_SCRIPT, "--run-mode", "/bin/sh", "-c", script.c_str(), "sh",
                    fixture_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string printed;
        const auto deadline = std::chrono::steady_clock::now() + 180s;
        while (printed.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fds[0], POLLIN, 0};
            if (::poll(&entry, 1, 1000) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
                if (n <= 0) {
                    break;
                }
                printed.append(buffer, std::size_t(n));
            }
        }
        ::close(fds[0]);
        ASSERT_NE(printed.find("ready\n"), std::string::npos) << "the sandbox did not come up:\n" << printed;
        runDirectory_ = runDirectoryOf(sandbox_);
        ASSERT_FALSE(runDirectory_.empty());
    }

    // The run directory scripts/sandbox `pid` made: the argument after the
    // inside marker of its child, the namespace's first process.
    static fs::path runDirectoryOf(pid_t pid) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) {
                continue;
            }
            std::istringstream fields(line.substr(line.rfind(')') + 2));
            char state;
            pid_t parent = 0;
            fields >> state >> parent;
            if (parent != pid) {
                continue;
            }
            std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
            std::vector<std::string> arguments;
            for (std::string argument; std::getline(cmdline, argument, '\0');) {
                arguments.push_back(argument);
            }
            for (std::size_t at = 0; at + 1 < arguments.size(); ++at) {
                if (arguments[at] == "--talvo-sandbox-inside") {
                    return arguments[at + 1];
                }
            }
        }
        return {};
    }

    static void TearDownTestSuite() {
        stopSandbox();
        fs::remove_all(fixture_);
    }

    // Ends the sandbox as a terminal's closing would, and waits for it.
    static void stopSandbox() {
        if (sandbox_ <= 0) {
            return;
        }
        ::kill(sandbox_, SIGTERM);
        for (int tenth = 0; tenth < 600; ++tenth) {
            if (::waitpid(sandbox_, nullptr, WNOHANG) == sandbox_) {
                sandbox_ = -1;
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
        ::kill(-sandbox_, SIGKILL);
        ::waitpid(sandbox_, nullptr, 0);
        sandbox_ = -1;
    }

    void SetUp() override {
        if (sandbox_ <= 0 || runDirectory_.empty()) {
            GTEST_SKIP() << "no sandbox to work on";
        }
    }

    // scripts/profiles as root; with `machine`, chrooted into it.
    static Result profiles(const std::string& arguments = "", const std::string& build = "",
                           const fs::path& machine = {}) {
        return shell("TALVO_BUILD_DIR=" + quoted(build.empty() ? build_.string() : build) +
                     (machine.empty() ? "" : " chroot " + quoted(machine)) + " bash " + quoted(TALVO_PROFILES_SCRIPT) +
                     " " + arguments);
    }

    // The checkout's scripts/profiles as the user nobody runs it, by its own
    // path. A clone in root's home lies where nobody may not go, so in a
    // mount namespace of its own a fresh directory goes over the first one
    // on the way that nobody may not enter (or over scripts/), and a copy of
    // the script takes its place there.
    static Result profilesAsNobody(const std::string& arguments) {
        const fs::path script = TALVO_PROFILES_SCRIPT;
        fs::path over = script.parent_path();
        fs::path way = script.root_path();
        for (const fs::path& part : script.parent_path().relative_path()) {
            way /= part;
            if (!nobodyMayEnter(way)) {
                over = way;
                break;
            }
        }
        return shell("unshare --mount -- /bin/sh -euc " + quoted(R"(script=$1 over=$2; shift 2
umask 022
exec 3<"$script"
mount -t tmpfs -o mode=755 talvo-profiles-test "$over"
mkdir -p "${script%/*}"
cat <&3 >"$script"
chmod 755 "$script"
exec setpriv --reuid=65534 --regid=65534 --clear-groups bash "$script" "$@" 3<&-)") +
                     " sh " + quoted(script) + " " + quoted(over) + " " + arguments);
    }

    // The forced Chrome preferences of the owner, as the sandbox's upper
    // directory holds them; empty when none is left.
    static std::string chromePreferences() {
        std::ifstream file(runDirectory_ / "upper" / "Library" / "Managed Preferences" / "talvo" /
                           "com.google.Chrome.plist");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    static inline fs::path build_;
    static inline fs::path fixture_;
    static inline fs::path runDirectory_;
    static inline pid_t sandbox_ = -1;
};

TEST_F(ProfilesScriptTest, NotAsRootItPrintsTheCommandToRunAsRoot) {
    const std::string before = profiles().output;
    const Result result = profilesAsNobody("remove " + installedC);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("sudo " + std::string(TALVO_PROFILES_SCRIPT) + " remove " + installedC),
              std::string::npos)
        << result.output;
    EXPECT_EQ(profiles().output, before);
}

TEST_F(ProfilesScriptTest, ListsRefusesAndRemovesOnlyTalvoProfilesByTheWindowsNumber) {
    const std::string full = listing({installedA, installedC});
    Result listed = profiles();
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.output, full);
    const std::string preferences = chromePreferences();
    ASSERT_NE(preferences.find(installedA), std::string::npos) << preferences;

    // Nothing but a number is taken, and nothing changes.
    struct Refused {
        std::string arguments;
        int status;
        std::string says;
    };
    const Refused refused[] = {
        {"remove " + quoted("com.talvo.ip.prototype." + lower(installedA)), 2, "is no profile number"},
        {"remove " + installedA.substr(0, 35), 2, "is no profile number"},
        {"remove " + installedA + "0", 2, "is no profile number"},
        {"remove " + quoted("{" + installedA.substr(1) + "}"), 2, "is no profile number"},
        {"remove " + quoted("../../" + installedA.substr(6)), 2, "is no profile number"},
        {"remove ''", 2, "is no profile number"},
        {"remove", 2, "usage: scripts/profiles [remove NUMBER]"},
        {"remove " + installedA + " " + installedC, 2, "usage: scripts/profiles [remove NUMBER]"},
        {"delete " + installedA, 2, "usage: scripts/profiles [remove NUMBER]"},
        // Handed over, not installed: nothing to remove.
        {"remove " + handedB, 1, "No Talvo IP browser profile numbered " + handedB + " is installed."},
        {"remove " + lower(handedB), 1, "No Talvo IP browser profile numbered " + handedB + " is installed."},
    };
    for (const Refused& entry : refused) {
        SCOPED_TRACE(entry.arguments);
        const Result result = profiles(entry.arguments);
        EXPECT_EQ(result.status, entry.status) << result.output;
        EXPECT_NE(result.output.find(entry.says), std::string::npos) << result.output;
        EXPECT_EQ(profiles().output, full);
        EXPECT_EQ(chromePreferences(), preferences);
    }

    // As the window shows the number, then in lower case.
    Result removed = profiles("remove " + installedA);
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_EQ(removed.output, "Removed the Talvo IP browser profile numbered " + installedA + ".\n");
    EXPECT_EQ(profiles().output, listing({installedC}));
    EXPECT_EQ(chromePreferences().find(installedA), std::string::npos);
    EXPECT_NE(chromePreferences().find(installedC), std::string::npos);

    removed = profiles("remove " + lower(installedC));
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_EQ(removed.output, "Removed the Talvo IP browser profile numbered " + installedC + ".\n");
    EXPECT_EQ(profiles().output, listing({}));
    EXPECT_EQ(chromePreferences(), "");

    removed = profiles("remove " + installedA);
    EXPECT_EQ(removed.status, 1);
    EXPECT_EQ(removed.output,
              "No Talvo IP browser profile numbered " + installedA + " is installed. Nothing was removed.\n");
}

// Last: it ends the sandbox.
TEST_F(ProfilesScriptTest, WithNoRunGoingItSaysSo) {
    const fs::path record = runDirectory_ / "namespace";
    ASSERT_TRUE(fs::exists(record));
    stopSandbox();
    EXPECT_FALSE(fs::exists(runDirectory_));

    // A record left by a run killed outright, whose number now names
    // another process (this one), counts for nothing.
    const fs::path elsewhere = fixture_ / "build";
    fs::create_directories(elsewhere / "sandbox" / "run.left");
    std::ofstream(elsewhere / "sandbox" / "run.left" / "namespace") << "pid=" << ::getpid() << "\nmode=run\n";
    for (const std::string& build : {elsewhere.string(), (fixture_ / "empty").string()}) {
        SCOPED_TRACE(build);
        const Result result = profiles("", build);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.output.find("no run of scripts/run is going"), std::string::npos) << result.output;
    }
}

// The run's processes live under a chroot, as on a machine entered with
// chroot: the whole root filesystem again under a directory, in a mount
// namespace of this process's own, so none of it shows outside and it goes
// with this process. scripts/profiles is run from that same chroot.
class ProfilesScriptChrootTest : public ProfilesScriptTest {
protected:
    static void SetUpTestSuite() {
        const char* build = std::getenv("TALVO_BUILD_DIR");
        ASSERT_NE(build, nullptr);
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        // Never inside the fixture directory, which is removed whole.
        machine_ = fs::path(build) / ("profiles-script-machine." + std::to_string(::getpid()));
        fs::create_directory(machine_);
        ASSERT_EQ(::mount("/", machine_.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
        mounted_ = true;
        startSandbox(machine_);
    }

    static void TearDownTestSuite() {
        ProfilesScriptTest::TearDownTestSuite();
        if (mounted_ && ::umount2(machine_.c_str(), MNT_DETACH) == 0) {
            mounted_ = false;
        }
        // Only the empty directory, and only once nothing is mounted on it.
        if (!mounted_ && !machine_.empty()) {
            std::error_code ignored;
            fs::remove(machine_, ignored);
        }
    }

    static inline fs::path machine_;
    static inline bool mounted_ = false;
};

TEST_F(ProfilesScriptChrootTest, ListsAndRemovesFromTheSameChroot) {
    Result listed = profiles("", "", machine_);
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_EQ(listed.output, listing({installedA, installedC}));

    const Result removed = profiles("remove " + installedA, "", machine_);
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_EQ(removed.output, "Removed the Talvo IP browser profile numbered " + installedA + ".\n");
    listed = profiles("", "", machine_);
    EXPECT_EQ(listed.output, listing({installedC}));
    EXPECT_EQ(chromePreferences().find(installedA), std::string::npos);
    EXPECT_NE(chromePreferences().find(installedC), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "scripts/profiles works on the stand-in macOS, which needs root; skipped.\n");
        return 77;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
