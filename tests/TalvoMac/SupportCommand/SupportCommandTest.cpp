/*
 * Tests the support command two ways: in process, through SupportCommand driven by the fixture's
 * runtime and a fake system that records every call, and as a separate process, by spawning the
 * app's executable. environment() gives each SupportCommand a runtime factory that counts its uses
 * and returns the fixture's runtime, a version getter read at call time, and `output` as the
 * stream to print to. Tests compare the exact bytes of each printed JSON object and the order of
 * calls on the fake. They also check that a refusal starts no interface and creates no lock file.
 * runProgram sends the child's stdout and stderr to scratch files and reads them back once the
 * child has exited.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TalvoMac/SupportCommand/SupportCommand.hpp"
#include "TalvoMac/base/UserFacingError.hpp"
#include "platform/ServiceManager.hpp"
#include "tests/TalvoMac/runtime/RuntimeFixture.hpp"

extern char** environ;

namespace talvo::test {
namespace {

class SupportCommandTest : public RuntimeTest {
protected:
    // Runs one option against the fixture's runtime; returns the status and
    // leaves the printed bytes in `output`.
    int execute(std::string_view option) {
        // Clears the stream so each call's bytes stand alone; without this a second execute in one
        // test would append to the first one's object.
        output.str("");
        // A new SupportCommand for every call, so each execute asks the factory again and
        // runtimesMade grows by one per call.
        SupportCommand command(environment());
        return command.execute(option);
    }

    SupportCommand::Environment environment() {
        SupportCommand::Environment environment;
        environment.filesRoot = files.root();
        // Ignores the files it is handed and always returns the same fixture runtime; the counter
        // lets the lock test show that the runtime is made before the lock is tried.
        environment.makeRuntime = [this](const PrivateFiles&) {
            ++runtimesMade;
            return runtime;
        };
        // Read when the command asks, so a test that resets `version` before execute sees
        // "unknown" in the object.
        environment.shortVersion = [this] { return version; };
        environment.output = &output;
        return environment;
    }

    std::ostringstream output;
    // The slash is there so the object shows how it is escaped, as "1.4\/beta".
    std::optional<std::string> version = "1.4/beta";
    int runtimesMade = 0;
};

// An option counts only as the sole argument, spelled exactly: a different case or a trailing
// space falls back to the interface. An extra argument, a repeated option, a second option, or Qt
// flags before an option make the arguments unsupported.
TEST_F(SupportCommandTest, TheArgumentsChooseTheLife) {
    struct ModeCase {
        std::vector<std::string> arguments;
        ProgramMode mode;
    };
    const ModeCase cases[] = {
        {{}, ProgramMode::userInterface},
        {{"-NSDocumentRevisionsDebugMode", "YES", "--verbose"}, ProgramMode::userInterface},
        {{"--Connection-Status"}, ProgramMode::userInterface},
        {{"--connection-status "}, ProgramMode::userInterface},
        {{"--connection-status"}, ProgramMode::support},
        {{"--restore-background"}, ProgramMode::support},
        {{"--check-connection"}, ProgramMode::support},
        {{"--enable-software"}, ProgramMode::support},
        {{"--disable-software"}, ProgramMode::support},
        {{"--enable-menu"}, ProgramMode::support},
        {{"--connection-status", "extra"}, ProgramMode::unsupported},
        {{"--enable-menu", "--enable-menu"}, ProgramMode::unsupported},
        {{"--connection-status", "--check-connection"}, ProgramMode::unsupported},
        {{"-platform", "offscreen", "--enable-software"}, ProgramMode::unsupported},
    };
    for (const ModeCase& c : cases) {
        // Prints the argument list beside any failure, since the cases share one loop.
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(programMode(c.arguments), c.mode);
    }
}

// A refused command line prints one line on stderr, exits 2, never calls the interface callback
// and leaves no ui.lock under the files root.
TEST_F(SupportCommandTest, RefusedArgumentsPrintTheRefusalAndTouchNothing) {
    std::string program = "Talvo IP";
    std::string option = "--enable-software";
    std::string extra = "-platform";
    // The pointers come from the strings above, which outlive the call; the array ends with a null
    // like a real argv.
    char* argv[] = {program.data(), extra.data(), option.data(), nullptr};
    bool interfaceStarted = false;
    ::testing::internal::CaptureStderr();
    const int status = programMain(3, argv, [&](int, char**) {
        interfaceStarted = true;
        return 0;
    });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unsupported support command.\n");
    EXPECT_EQ(status, 2);
    EXPECT_FALSE(interfaceStarted);
    EXPECT_FALSE(std::filesystem::exists(files.root() / "ui.lock"));

    // Arguments that are no support option reach the interface untouched.
    char* plain[] = {program.data(), extra.data(), nullptr};
    int seen = 0;
    // Arguments without a support option go to the callback as the same argv pointer and count,
    // and the callback's 7 becomes the program's status.
    EXPECT_EQ(programMain(2, plain,
                          [&](int argc, char** given) {
                              seen = argc;
                              EXPECT_EQ(given, plain);
                              return 7;
                          }),
              7);
    EXPECT_EQ(seen, 2);
}

TEST_F(SupportCommandTest, TheStatusObjectHasSortedKeysEscapedSlashesAndOneLineFeed) {
    // An enabled approval gives "background":1, and both verified listeners give true; the keys
    // come out in sorted order.
    system->approvalStatuses = {ServiceStatus::enabled};
    system->listeners[7890] = {"101|start /x"};
    system->listeners[7891] = {"102|start /x"};
    system->softwareProxy = true;
    EXPECT_EQ(execute("--connection-status"), 0);
    EXPECT_EQ(output.str(),
              "{\"applicationTraffic\":\"not_observed\",\"background\":1,\"ownedListener\":true,"
              "\"softwareOwnedListener\":true,\"softwareSettingsApplied\":true,\"status\":\"observed\","
              "\"version\":\"1.4\\/beta\"}\n");
    // One after another, in the order the object is made.
    std::vector<std::string> asked;
    // Keeps only the four checks, so the order of other fake calls does not matter: port 7890,
    // then approval, then port 7891, then the proxy settings.
    for (const std::string& call : system->calls()) {
        if (call.starts_with("verifiedListener") || call == "daemonApprovalStatus" || call == "softwareProxyApplied") {
            asked.push_back(call);
        }
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"verifiedListener 7890 system/com.talvo.ip.connection 5",
                                               "daemonApprovalStatus",
                                               "verifiedListener 7891 system/com.talvo.ip.connection 5",
                                               "softwareProxyApplied"}));
}

TEST_F(SupportCommandTest, FailedSoftwareChecksGiveNullsBesideTheirSentences) {
    // Without a version the object says "unknown". A UserFacingError's sentence is passed through
    // as is, a plain runtime_error becomes the generic sentence, and each failed value is null
    // while the status stays 0.
    version.reset();
    system->fail("verifiedListener 7891 system/com.talvo.ip.connection 5",
                 std::make_exception_ptr(UserFacingError("端口 7891 无法确认。")));
    system->fail("softwareProxyApplied", std::make_exception_ptr(std::runtime_error("raw system text")));
    EXPECT_EQ(execute("--connection-status"), 0);
    EXPECT_EQ(output.str(),
              "{\"applicationTraffic\":\"not_observed\",\"background\":0,\"ownedListener\":false,"
              "\"softwareListenerError\":\"端口 7891 无法确认。\",\"softwareOwnedListener\":null,"
              "\"softwareSettingsApplied\":null,"
              "\"softwareSettingsError\":\"无法读取本机状态。请保留恢复记录并联系服务方。错误编号 QTX-M100。\","
              "\"status\":\"observed\",\"version\":\"unknown\"}\n");
}

TEST_F(SupportCommandTest, AFailedMainListenerCheckOrApprovalReadPrintsOnlyTheErrorObject) {
    // A failure in either the main listener check or the approval read ends the command with
    // status 1 and only the error object, its slash escaped.
    for (const char* call : {"verifiedListener 7890 system/com.talvo.ip.connection 5", "daemonApprovalStatus"}) {
        SCOPED_TRACE(call);
        *system = FakeMacSystem();
        system->fail(call, std::make_exception_ptr(UserFacingError("监听 7890/tcp 不属于本机服务。")));
        EXPECT_EQ(execute("--connection-status"), 1);
        EXPECT_EQ(output.str(), "{\"message\":\"监听 7890\\/tcp 不属于本机服务。\",\"status\":\"error\"}\n");
        // Nothing is asked after the failure.
        EXPECT_EQ(system->callsOf("verifiedListener").size(), 1u);
        EXPECT_TRUE(system->callsOf("softwareProxyApplied").empty());
        // The listener is checked before the approval, so a failed listener check means the
        // approval is never read.
        if (std::string_view(call).starts_with("verifiedListener")) {
            EXPECT_TRUE(system->callsOf("daemonApprovalStatus").empty());
        }
    }
}

TEST_F(SupportCommandTest, CheckConnectionNeedsACommittedItemAndTheInstallingUser) {
    // Without a committed item, the command fails before any listener is checked.
    EXPECT_EQ(execute("--check-connection"), 1);
    EXPECT_EQ(output.str(), "{\"message\":\"尚未配置连接。\",\"status\":\"error\"}\n");
    EXPECT_TRUE(system->callsOf("verifiedListener").empty());

    install(record);
    system->ownerRecord = false;
    // With an item installed but the current user refused, the command prints the
    // installing-account sentence and runs no self test probe.
    system->fail("assertCurrentUser", std::make_exception_ptr(std::runtime_error("uid 502")));
    EXPECT_EQ(execute("--check-connection"), 1);
    EXPECT_EQ(output.str(),
              "{\"message\":\"请使用安装 Talvo IP 时的 Mac 账号。若尚未完成安装，请先运行安装包。\",\"status\":"
              "\"error\"}\n");
    EXPECT_TRUE(system->callsOf("selfTestProbe").empty());
}

TEST_F(SupportCommandTest, RestoreBackgroundAwaitingApprovalPrintsTheApprovalText) {
    install(record);
    system->daemonPlist = true;
    // A daemon that still needs approval gives status 3 and a status-only object, and nothing is
    // performed.
    system->approvalStatuses = {ServiceStatus::requiresApproval};
    EXPECT_EQ(execute("--restore-background"), 3);
    EXPECT_EQ(output.str(), "{\"status\":\"requires_approval\"}\n");
    EXPECT_TRUE(system->callsOf("perform").empty());
}

TEST_F(SupportCommandTest, AChangingCommandNeedsTheLockAndLeavesEverythingWhenItIsHeld) {
    // Holding the instance lock makes every locking option fail with status 1 and the window
    // message, with no calls on the fake; calls are cleared before each option, so each pass is
    // checked alone.
    const InstanceLock window(files);
    for (const std::string_view option : SupportCommand::lockingOptions) {
        SCOPED_TRACE(option);
        system->clearCalls();
        EXPECT_EQ(execute(option), 1);
        EXPECT_EQ(output.str(), "{\"message\":\"已有安装或维护窗口正在运行，请切换到原窗口。\",\"status\":\"error\"}\n");
        EXPECT_TRUE(system->calls().empty()) << ::testing::PrintToString(system->calls());
    }
    // The runtime is made first, whatever the option.
    EXPECT_EQ(runtimesMade, 4);
    // The reading commands take no lock.
    EXPECT_EQ(execute("--connection-status"), 0);
}

// Only an already enabled registration skips registerService; each other status registers exactly
// once.
TEST_F(SupportCommandTest, EnableMenuRegistersUnlessEnabled) {
    struct MenuCase {
        ServiceStatus before;
        bool registers;
    };
    const MenuCase cases[] = {{ServiceStatus::notRegistered, true},
                              {ServiceStatus::requiresApproval, true},
                              {ServiceStatus::notFound, true},
                              {ServiceStatus::enabled, false}};
    for (const MenuCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.before));
        system->registrations[""] = c.before;
        system->clearCalls();
        EXPECT_EQ(execute("--enable-menu"), 0);
        EXPECT_EQ(system->callsOf("registerService").size(), c.registers ? 1u : 0u);
    }
    system->registrations[""] = ServiceStatus::notRegistered;
    // A service management failure is shown as the generic sentence with status 1, not as its own
    // text.
    system->fail("registerService",
                 std::make_exception_ptr(ServiceManagementError(ServiceManagementError::authorizationFailure, "no")));
    EXPECT_EQ(execute("--enable-menu"), 1);
    EXPECT_EQ(output.str(),
              "{\"message\":\"无法读取本机状态。请保留恢复记录并联系服务方。错误编号 QTX-M100。\",\"status\":\"error\"}\n");
}

TEST_F(SupportCommandTest, DisableSoftwarePutsTheProxySettingsBack) {
    // Disabling asks the fake once and the printed object reports the settings as no longer
    // applied.
    system->softwareProxy = true;
    EXPECT_EQ(execute("--disable-software"), 0);
    EXPECT_EQ(system->callsOf("disableSoftwareProxy").size(), 1u);
    EXPECT_NE(output.str().find("\"softwareSettingsApplied\":false"), std::string::npos);
}

// --- The program itself -------------------------------------------------

struct ProgramRun {
    // Stays -1 when the spawn fails; for example, a child killed by signal 9 gives 137.
    int status = -1;  // 128 + signal when it was killed
    std::string output;
    std::string errors;
};

// Runs the app's executable with only the given environment.
ProgramRun runProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                      const std::filesystem::path& scratch) {
    // The child's fds 1 and 2 are opened on these files, truncated, so a rerun in the same scratch
    // directory overwrites them.
    const std::filesystem::path out = scratch / "stdout", err = scratch / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv[0] is the program path; the char pointers below point into `all`, which must outlive
    // posix_spawn.
    std::vector<std::string> all{TALVO_APP_PROGRAM};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // A copy, because posix_spawn takes non-const pointers; only these variables are passed, so an
    // empty list gives the child an empty environment.
    std::vector<std::string> env = environment;
    for (std::string& variable : env) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ProgramRun result;
    // If the spawn fails the status stays -1, and reading files that were never opened yields
    // empty strings.
    if (posix_spawn(&pid, TALVO_APP_PROGRAM, &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    // Reads the whole file as bytes; a missing file gives an empty string.
    const auto slurp = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    result.output = slurp(out);
    result.errors = slurp(err);
    return result;
}

TEST_F(SupportCommandTest, TheProgramRefusesBadSupportArgumentsWithStatusTwo) {
    const std::vector<std::vector<std::string>> refused = {
        {"--connection-status", "extra"},
        {"--enable-menu", "--disable-software"},
        {"-platform", "offscreen", "--connection-status"},
    };
    for (const auto& arguments : refused) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        // An empty environment, so the refusal happens before anything the environment could
        // supply.
        const ProgramRun run = runProgram(arguments, {}, temp.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.errors, "Unsupported support command.\n");
        EXPECT_EQ(run.output, "");
    }
}

TEST_F(SupportCommandTest, SupportModeNeedsNoDisplayAndAlwaysEndsWithOneObject) {
    // Without a display or a Qt platform, and wherever this machine's
    // services stand, the command prints one JSON object and exits 0 or 1.
    const ProgramRun run = runProgram({"--connection-status"}, {"PATH=/usr/bin:/bin", "LANG=C"}, temp.path());
    ASSERT_TRUE(run.status == 0 || run.status == 1) << run.status << " " << run.errors;
    ASSERT_FALSE(run.output.empty());
    // The first line feed is the last byte, so the output is exactly one line.
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1);
    const nlohmann::json object = nlohmann::json::parse(run.output);
    // The status field must agree with the exit code: "observed" for 0, "error" for 1.
    EXPECT_EQ(object.at("status"), run.status == 0 ? "observed" : "error");
    EXPECT_EQ(run.errors, "");
}

}  // namespace
}  // namespace talvo::test
