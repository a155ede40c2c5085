/*
 * Tests NativeBackground: the AppleScript it builds to run the bundled manage-background script
 * with administrator privileges, how it reads that script's answer, the installation check, and
 * the daemon approval query. TestInstallation lays out an app bundle under a temporary root with
 * fixed modes and records its signatures in FakeCodeSignature. It then builds a NativeBackground
 * from a Host that shares that signing record, a ScriptedProcessRunner and a LegacyStatusOnly
 * manager. Installation cases start from a passing layout, change one mode, link, file, signature
 * or Info.plist key, and expect the single installation sentence. The perform tests prove the
 * runner is reached only after the check passes.
 */
#include "TalvoMac/runtime/NativeBackground.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/RoutingIdentity.hpp"
#include "platform/SignatureRecord.hpp"
#include "tests/support/FakeCodeSignature.hpp"
#include "tests/support/LifecycleTesting.hpp"
#include "tests/support/ScriptedProcessRunner.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UserFacingTesting.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using Action = NativeBackground::Action;
using test::sentenceOf;

// Each sentence carries its own error code; installationRefused is expected for every failed
// installation check, and actionFailed for every answer not read as success or cancellation.
const std::string installationRefused =
    "安装包完整性或安装位置未通过验证。请联系服务方获取完整安装包，无需反复授权。错误编号 QTX-M103。";
const std::string actionFailed =
    "后台操作未完成。请检查系统的后台项目授权，或保留此提示联系服务方。错误编号 QTX-M104。";
// Team identifier put on every release signature and into each requirement built by sign().
constexpr const char* team = "A1B2C3D4E5";

// Answers only the status of a hand-installed property list.
class LegacyStatusOnly : public ServiceManager {
public:
    // Setting this to nullopt makes legacyStatus throw serviceUnavailable, which
    // daemonApprovalStatus reports as notFound in the last test.
    std::optional<ServiceStatus> answer = ServiceStatus::enabled;
    // Each plist path queried, so a test can show no query happened when the file is absent.
    std::vector<fs::path> asked;

    // Every other operation throws, so any unexpected call fails the test.
    ServiceStatus status(ServiceKind, std::string_view) override { throw std::logic_error("not expected"); }
    void registerService(ServiceKind, std::string_view) override { throw std::logic_error("not expected"); }
    void unregisterService(ServiceKind, std::string_view) override { throw std::logic_error("not expected"); }
    void openSystemSettingsLoginItems() override { throw std::logic_error("not expected"); }
    ServiceStatus legacyStatus(const fs::path& plist) override {
        asked.push_back(plist);
        if (!answer) {
            throw ServiceManagementError(ServiceManagementError::serviceUnavailable, "unreachable");
        }
        return *answer;
    }
};

// "Applications/Talvo IP.app" under a temporary root, every directory 0755
// and every file 0755 or 0644, owned by the user running the test, who
// stands in for root as the trusted owner. Signed, through the fake code
// signing, as a release build of the team.
class TestInstallation {
public:
    TestInstallation() {
        // The empty name creates the bundle directory itself; each directory is set to 0755 so it
        // starts without group or other write bits.
        for (const char* directory : {"", "Contents", "Contents/Resources", "Contents/MacOS", "Contents/Helpers"}) {
            fs::create_directories(bundle / directory);
            ::chmod((bundle / directory).c_str(), 0755);
        }
        // Executables are written 0755, and writeInfo writes Info.plist 0644.
        temp.write(relative("Contents/Resources/manage-background.sh"), "#!/bin/sh\n", 0755);
        temp.write(relative("Contents/MacOS/TalvoAgent"), "launcher", 0755);
        temp.write(relative("Contents/MacOS/Talvo IP"), "app", 0755);
        temp.write(relative("Contents/Helpers/sing-box"), "core", 0755);
        writeInfo({});

        // The running executable's entry has the app identifier and team but no requirement list.
        // The bundle, launcher and core then get release signatures with three different
        // identifiers.
        signing.self = bundle / "Contents/MacOS/Talvo IP";
        signing.codes[signing.self] = {{std::string(RoutingIdentity::appID), team, 0}, true, {}};
        sign(bundle, RoutingIdentity::appID);
        sign(bundle / "Contents/MacOS/TalvoAgent", RoutingIdentity::connectionID);
        sign(bundle / "Contents/Helpers/sing-box", RoutingIdentity::coreID);
    }

    std::string relative(const std::string& inside) const { return "Applications/Talvo IP.app/" + inside; }

    // A release entry has the given identifier, the team, flags 0, a valid signature, and one
    // requirement built from the identifier and team.
    void sign(const fs::path& code, std::string_view identifier) {
        signing.codes[code] = {
            {std::string(identifier), team, 0}, true, {RoutingIdentity::requirement(identifier, std::string(team))}};
    }

    // Ad-hoc signatures with the expected identifiers, as a test build has.
    void signAdHoc() {
        for (const auto& [code, identifier] : {std::pair{bundle, RoutingIdentity::appID},
                                               {bundle / "Contents/MacOS/TalvoAgent", RoutingIdentity::connectionID},
                                               {bundle / "Contents/Helpers/sing-box", RoutingIdentity::coreID}}) {
            // Ad-hoc entries have no team and the ad-hoc flag set, are valid, and carry no
            // requirement.
            signing.codes[code] = {{std::string(identifier), std::nullopt, adhocSignatureFlag}, true, {}};
        }
    }

    void writeInfo(PropertyList::Dictionary keys) {
        // The bundle identifier is set over whatever keys the caller passes. The test-build
        // switches arrive through keys, so calling writeInfo again replaces earlier switches.
        keys["CFBundleIdentifier"] = "com.talvo.ip.prototype";
        const Bytes data = PropertyList(std::move(keys)).serialize(PropertyListFormat::xml);
        temp.write(relative("Contents/Info.plist"), textOf(data), 0644);
    }

    NativeBackground background(std::optional<fs::path> running = std::nullopt) {
        NativeBackground::Host host;
        host.application = bundle;
        // runningBundle defaults to the installed bundle; passing another path models running from
        // elsewhere or through a path that is not standardised.
        host.runningBundle = Bundle(running.value_or(bundle));
        host.daemonPlist = temp / "LaunchDaemons/com.talvo.ip.connection.plist";
        // The current user's uid is the trusted owner, so files the test created pass the
        // ownership check.
        host.trustedOwner = ::getuid();
        host.codeSignature = &signing;
        host.serviceManager = serviceManager;
        // Every NativeBackground from one TestInstallation shares this runner and service manager,
        // so their recorded calls add up across background() calls.
        host.run = runner.runner();
        return NativeBackground(std::move(host));
    }

    bool installationPasses(std::optional<fs::path> running = std::nullopt) {
        // Any sentence other than installationRefused fails the expectation; the result is true
        // only when verifyInstallation throws nothing.
        const auto sentence = sentenceOf([&] { background(running).verifyInstallation(); });
        EXPECT_TRUE(!sentence || *sentence == installationRefused) << *sentence;
        return !sentence;
    }

    test::TempDir temp;
    const fs::path bundle = temp / "Applications/Talvo IP.app";
    test::FakeCodeSignature signing;
    std::shared_ptr<LegacyStatusOnly> serviceManager = std::make_shared<LegacyStatusOnly>();
    test::ScriptedProcessRunner runner;
};

class InstalledBundle : public ::testing::Test, protected TestInstallation {};

TEST(NativeBackgroundScript, IsTheAdministratorScriptByteForByte) {
    // The script path is fixed under /Applications, not the temporary bundle. A successful run
    // returns OK, error -128 returns CANCELLED and any other error returns FAILED.
    EXPECT_EQ(NativeBackground::appleScript(Action::restart),
              "try\n"
              "    do shell script \"/bin/sh '/Applications/Talvo IP.app/Contents/Resources/manage-background.sh' "
              "restart\" with administrator privileges\n"
              "    return \"TALVO_BACKGROUND_OK\"\n"
              "on error messageText number errorNumber\n"
              "    if errorNumber is -128 then return \"TALVO_BACKGROUND_CANCELLED\"\n"
              "    return \"TALVO_BACKGROUND_FAILED\"\n"
              "end try");
    // Each action's word must appear as the single argument after the quoted script path.
    const std::pair<Action, std::string> words[] = {{Action::start, "start"},
                                                    {Action::restart, "restart"},
                                                    {Action::stop, "stop"},
                                                    {Action::uninstall, "uninstall"},
                                                    {Action::removeApp, "remove-app"}};
    for (const auto& [action, word] : words) {
        EXPECT_EQ(NativeBackground::word(action), word);
        EXPECT_NE(NativeBackground::appleScript(action).find("manage-background.sh' " + word + "\" with"),
                  std::string::npos)
            << word;
    }
}

TEST(NativeBackgroundInterpret, ReadsTheTrimmedAnswer) {
    enum class Outcome { success, cancelled, failed };
    struct Case {
        std::int32_t status;
        std::string output;
        Outcome outcome;
    };
    // Success needs exit status 0 and exactly the OK token after trimming whitespace at both ends,
    // including the UTF-8 ideographic space. CANCELLED with status 0 becomes
    // LifecycleError::cancelled. A nonzero status, including -128, another token, lower case, a
    // repeated token or an invalid UTF-8 byte gives actionFailed.
    const Case cases[] = {
        {0, "TALVO_BACKGROUND_OK", Outcome::success},
        {0, "TALVO_BACKGROUND_OK\n", Outcome::success},
        {0, " \t\r\nTALVO_BACKGROUND_OK\r\n", Outcome::success},
        {0, "\xE3\x80\x80TALVO_BACKGROUND_OK", Outcome::success},  // ideographic space
        {0, "TALVO_BACKGROUND_CANCELLED\n", Outcome::cancelled},
        {1, "TALVO_BACKGROUND_OK\n", Outcome::failed},
        {1, "TALVO_BACKGROUND_CANCELLED\n", Outcome::failed},
        {-128, "", Outcome::failed},
        {0, "TALVO_BACKGROUND_FAILED\n", Outcome::failed},
        {0, "", Outcome::failed},
        {0, "talvo_background_ok", Outcome::failed},
        {0, "TALVO_BACKGROUND_OK TALVO_BACKGROUND_OK", Outcome::failed},
        {0, "\xFFTALVO_BACKGROUND_OK", Outcome::failed},
    };
    for (const Case& c : cases) {
        const auto run = [&] { NativeBackground::interpret(c.status, viewOf(c.output)); };
        switch (c.outcome) {
            case Outcome::success:
                EXPECT_NO_THROW(run()) << c.output;
                break;
            case Outcome::cancelled:
                EXPECT_EQ(test::lifecycleErrorOf(run), LifecycleError::cancelled) << c.output;
                break;
            case Outcome::failed:
                EXPECT_EQ(sentenceOf(run), actionFailed) << c.status << " " << c.output;
                break;
        }
    }
}

TEST_F(InstalledBundle, AnIntactReleaseInstallationPasses) {
    EXPECT_TRUE(installationPasses());
    // Standardised before the comparison, links not followed.
    EXPECT_TRUE(installationPasses(bundle / "Contents" / ".."));
    EXPECT_TRUE(installationPasses(fs::path(bundle.string() + "/")));
}

TEST(InstallationCheck, RefusesEveryLooseItemOnTheWayToWhatRootRuns) {
    struct Case {
        const char* what;
        std::function<void(TestInstallation&)> change;
    };
    // Builds a change that sets the mode of one path inside the bundle; the empty path means the
    // bundle directory.
    const auto chmodIn = [](const char* inside, mode_t mode) {
        return [=](TestInstallation& installation) { ::chmod((installation.bundle / inside).c_str(), mode); };
    };
    // Each case loosens one item on the way to the script, launcher or core: a group or other
    // write bit, a symlink pointing outside the bundle, or a missing executable.
    const Case cases[] = {
        {"group-writable bundle", chmodIn("", 0775)},
        {"other-writable Contents", chmodIn("Contents", 0757)},
        {"group-writable Resources", chmodIn("Contents/Resources", 0775)},
        {"group-writable MacOS", chmodIn("Contents/MacOS", 0775)},
        {"other-writable Helpers", chmodIn("Contents/Helpers", 0757)},
        {"group-writable script", chmodIn("Contents/Resources/manage-background.sh", 0775)},
        {"other-writable launcher", chmodIn("Contents/MacOS/TalvoAgent", 0757)},
        {"group-writable core", chmodIn("Contents/Helpers/sing-box", 0775)},
        {"symlinked script",
         [](TestInstallation& installation) {
             const fs::path script = installation.bundle / "Contents/Resources/manage-background.sh";
             fs::rename(script, installation.temp / "elsewhere.sh");
             fs::create_symlink(installation.temp / "elsewhere.sh", script);
         }},
        {"symlinked Resources",
         [](TestInstallation& installation) {
             const fs::path resources = installation.bundle / "Contents/Resources";
             fs::rename(resources, installation.temp / "Resources");
             fs::create_directory_symlink(installation.temp / "Resources", resources);
         }},
        {"missing launcher",
         [](TestInstallation& installation) { fs::remove(installation.bundle / "Contents/MacOS/TalvoAgent"); }},
        {"missing core",
         [](TestInstallation& installation) { fs::remove(installation.bundle / "Contents/Helpers/sing-box"); }},
    };
    for (const Case& c : cases) {
        TestInstallation installation;
        // A fresh installation must pass first, so a later refusal can only come from the one
        // change.
        ASSERT_TRUE(installation.installationPasses());
        c.change(installation);
        EXPECT_FALSE(installation.installationPasses()) << c.what;
    }
}

TEST_F(InstalledBundle, RefusesACopyRunFromAnotherPlace) {
    const fs::path copy = temp / "Downloads/Talvo IP.app";
    fs::create_directories(copy.parent_path());
    // The copy becomes the running bundle while host.application still names the original, and the
    // refusal comes before any process is started.
    fs::copy(bundle, copy, fs::copy_options::recursive);
    EXPECT_FALSE(installationPasses(copy));
    EXPECT_TRUE(runner.calls.empty());
}

TEST_F(InstalledBundle, RefusesACoreOfAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving the core to another user needs root";
    }
    // lchown gives the core another user's ids without following links, so it no longer matches
    // trustedOwner.
    ASSERT_EQ(::lchown((bundle / "Contents/Helpers/sing-box").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(installationPasses());
}

TEST(InstallationCheck, ReleaseBuildsNeedTheTeamsSignatureOnAllThree) {
    struct Case {
        const char* what;
        std::function<void(TestInstallation&)> change;
    };
    // Each case breaks one release-signature fact: a missing entry, a missing team, a wrong
    // identifier, an invalid signature, or ad-hoc entries without the Info.plist switches.
    const Case cases[] = {
        {"app itself unsigned", [](TestInstallation& i) { i.signing.codes.erase(i.signing.self); }},
        {"app signed without a team",
         [](TestInstallation& i) { i.signing.codes[i.signing.self].information.teamIdentifier.reset(); }},
        {"bundle under another identifier", [](TestInstallation& i) { i.sign(i.bundle, RoutingIdentity::helperID); }},
        {"launcher signed as the core",
         [](TestInstallation& i) { i.sign(i.bundle / "Contents/MacOS/TalvoAgent", RoutingIdentity::coreID); }},
        {"core with a broken signature",
         [](TestInstallation& i) { i.signing.codes[i.bundle / "Contents/Helpers/sing-box"].valid = false; }},
        {"ad-hoc signatures without the test-build switch", [](TestInstallation& i) { i.signAdHoc(); }},
    };
    for (const Case& c : cases) {
        TestInstallation installation;
        c.change(installation);
        EXPECT_FALSE(installation.installationPasses()) << c.what;
    }
}

TEST(InstallationCheck, TestBuildsNeedBothSwitchesAndAdHocSignaturesOfTheirOwnIdentifiers) {
    struct Case {
        const char* what;
        PropertyList::Dictionary info;
        std::function<void(TestInstallation&)> change;
        bool passes;
    };
    // A test build needs both switches set to true; the row with the string "YES" shows a text
    // value does not count.
    const PropertyList::Dictionary both = {{"TalvoLaunchdUAT", true}, {"TalvoPolicyPrototype", true}};
    const auto none = [](TestInstallation&) {};
    const Case cases[] = {
        {"both switches", both, none, true},
        {"test build without the policy switch", {{"TalvoLaunchdUAT", true}}, none, false},
        {"policy switch as text", {{"TalvoLaunchdUAT", true}, {"TalvoPolicyPrototype", "YES"}}, none, false},
        {"launcher not ad hoc", both,
         [](TestInstallation& i) { i.signing.codes[i.bundle / "Contents/MacOS/TalvoAgent"].information.flags = 0; },
         false},
        {"core under the launcher's identifier", both,
         [](TestInstallation& i) {
             i.signing.codes[i.bundle / "Contents/Helpers/sing-box"].information.identifier =
                 std::string(RoutingIdentity::connectionID);
         },
         false},
        {"bundle signature invalid", both, [](TestInstallation& i) { i.signing.codes[i.bundle].valid = false; }, false},
    };
    for (const Case& c : cases) {
        TestInstallation installation;
        // Info.plist is rewritten with the row's keys and all three codes are signed ad hoc before
        // the row's change is applied.
        installation.writeInfo(c.info);
        installation.signAdHoc();
        c.change(installation);
        EXPECT_EQ(installation.installationPasses(), c.passes) << c.what;
    }

    // The test build's own validity check: strict, nested code, every
    // architecture, no requirement.
    TestInstallation installation;
    installation.writeInfo(both);
    installation.signAdHoc();
    ASSERT_TRUE(installation.installationPasses());
    // One validity call for each of the bundle, launcher and core.
    ASSERT_EQ(installation.signing.validityCalls.size(), 3u);
    for (const auto& call : installation.signing.validityCalls) {
        EXPECT_EQ(call.flags, 0x19u);
        EXPECT_EQ(call.requirement, std::nullopt);
    }
}

TEST_F(InstalledBundle, PerformRunsTheScriptThroughTheAdministratorPromptAndReadsItsAnswer) {
    runner.answer(0, "TALVO_BACKGROUND_OK\n");
    background().perform(Action::restart);
    ASSERT_EQ(runner.calls.size(), 1u);
    const auto& call = runner.calls.front();
    // The call runs osascript with -e and the script text, captures output, and has a 120-second
    // limit.
    EXPECT_EQ(call.executable, "/usr/bin/osascript");
    EXPECT_EQ(call.arguments, (std::vector<std::string>{"-e", NativeBackground::appleScript(Action::restart)}));
    EXPECT_TRUE(call.captureOutput);
    EXPECT_EQ(call.timeout, 120.0);
    // Nothing the caller does can stop a started administrator action.
    EXPECT_FALSE(call.stoppable);

    runner.answer(0, "TALVO_BACKGROUND_CANCELLED\n");
    EXPECT_EQ(test::lifecycleErrorOf([&] { background().perform(Action::stop); }), LifecycleError::cancelled);
    runner.answer(0, "TALVO_BACKGROUND_FAILED\n");
    EXPECT_EQ(sentenceOf([&] { background().perform(Action::start); }), actionFailed);

    // The runner's own sentence (its time limit) passes unchanged.
    const std::string timedOut = "本机检查超时，已停止本次验证子进程；未停止网络后台。";
    // A runner that throws a UserFacingError has its sentence passed through perform unchanged.
    runner.answer([&](const test::ScriptedProcessRunner::Call&) -> CommandResult { throw UserFacingError(timedOut); });
    EXPECT_EQ(sentenceOf([&] { background().perform(Action::uninstall); }), timedOut);
}

TEST_F(InstalledBundle, PerformShowsNoPromptForAFailedInstallation) {
    ::chmod((bundle / "Contents/Resources").c_str(), 0777);
    EXPECT_EQ(sentenceOf([&] { background().perform(Action::start); }), installationRefused);
    EXPECT_TRUE(runner.calls.empty());
}

TEST_F(InstalledBundle, ApprovalStatusAsksOnlyWhenTheDaemonsListExists) {
    // With no daemon plist on disk, the status is notRegistered and the service manager is never
    // asked.
    EXPECT_EQ(background().daemonApprovalStatus(), ServiceStatus::notRegistered);
    EXPECT_TRUE(serviceManager->asked.empty());

    // Once the plist exists, the status comes from legacyStatus, which is asked about exactly this
    // path.
    const fs::path plist = temp.write("LaunchDaemons/com.talvo.ip.connection.plist", "<plist/>", 0644);
    serviceManager->answer = ServiceStatus::requiresApproval;
    EXPECT_EQ(background().daemonApprovalStatus(), ServiceStatus::requiresApproval);
    EXPECT_EQ(serviceManager->asked, std::vector<fs::path>{plist});

    serviceManager->answer.reset();
    EXPECT_EQ(background().daemonApprovalStatus(), ServiceStatus::notFound);
}

}  // namespace
}  // namespace talvo
