// The uninstall flow through the app model, as the app runs it, as the owner
// user: the software connection, the browser profile, any system routing the
// routing helper holds, the login item, the daemon, the keychain, the private
// files and at last the bundle itself. Each case runs without system routing
// and with a routing plan held; one more runs the flow after the browser
// profile was removed through the Profiles pane's stand-in, as a user of
// scripts/run does. The bundle comes back from the copy the driver bundle
// tests keep.
#include <sys/mount.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "TalvoMac/routing/BrowserProfile.hpp"
#include "TalvoMac/routing/RoutingHelperClient.hpp"
#include "TalvoMac/routing/SoftwareProxy.hpp"
#include "core/Text.hpp"
#include "platform/PropertyList.hpp"
#include "platform/ServiceManager.hpp"
#include "tests/e2e/OwnerActions.hpp"
#include "tests/e2e/RoadFixture.hpp"
#include "tests/e2e/RoutingDaemons.hpp"

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;

const std::string completePhase = "卸载完成";
const std::string completeMessage = "网络设置已恢复，连接后台、接入信息、安装记录和应用已移除。";
const std::string appLeftPhase = "连接组件已卸载";
const std::string appLeftMessage =
    "网络设置已恢复，连接后台和接入信息已移除。应用清理尚未完成；请点击“继续卸载 Talvo IP”重试。";

const std::string continueMessage = "上次卸载尚未完成。请点击继续卸载 Talvo IP。";

const std::string_view controlDaemon = RoutingHelperClient::controlDaemonPlist;
const std::string_view dataDaemon = RoutingHelperClient::dataDaemonPlist;

// The uninstall's bench: the routing helper of the bundle in place, and
// everything the flow removes checked and put back afterwards.
class UninstallRoadTest : public RoadTest {
protected:
    void SetUp() override {
        RoadTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Without the routing helper the flow's routing stage has nothing
        // to remove, and the app's routing client answers "unavailable" to
        // every request.
        ASSERT_EQ(routingDaemonStatus(controlDaemon), ServiceStatus::enabled)
            << "the sandbox registers the routing helper; a test before this one left it unregistered";
        // Registered again, so the routing helper is the bundle's in place:
        // the one the sandbox registered runs from the app moved aside, and
        // refuses to install the core of a bundle it is not in.
        ASSERT_TRUE(restartRoutingHelper());
    }

    void TearDown() override {
        if (::geteuid() == 0 && !IsSkipped()) {
            if (readOnlyApp) {
                ::umount2(std::string(app).c_str(), MNT_DETACH);
            }
            if (profileIdentifier) {
                run("/usr/bin/profiles remove -identifier " + shellQuote(*profileIdentifier));
            }
            asOwner([](const PrivateFiles& files) { SoftwareProxy().disable(files); });
            // The app removed itself; the bundle's script ends what is left.
            if (!fs::exists(app)) {
                run("cp -a " + shellQuote(TALVO_E2E_DRIVER_BUNDLE) + " /Applications/ && chown -R 0:0 " +
                    shellQuote(app));
            }
        }
        RoadTest::TearDown();
        // The flow's routing removal ends the routing helper's registration
        // too; the tests after these find it as the sandbox set it up, with
        // the real bundle's helper and no routing, even after a flow that
        // stopped halfway.
        if (::geteuid() == 0 && !IsSkipped()) {
            changeRoutingDaemon("unregister", dataDaemon);
            changeRoutingDaemon("unregister", controlDaemon);
            run("rm -rf " + shellQuote(routingStore));
            EXPECT_TRUE(restartRoutingHelper());
        }
    }

    // What the stages before the app's removal leave: no software settings,
    // system routing, routing daemon, login item, daemon, listener or
    // keychain item.
    void expectComponentsRemoved() {
        EXPECT_EQ(asOwner([](const PrivateFiles& files) {
                      if (SoftwareProxy().isApplied(files)) {
                          throw std::runtime_error("the software proxy is still applied");
                      }
                  }),
                  0);
        EXPECT_TRUE(routingDaemonUnregistered(dataDaemon));
        EXPECT_TRUE(routingDaemonUnregistered(controlDaemon));
        expectNoSystemRouting();
        EXPECT_EQ(loginItemStatus(), 0);
        EXPECT_FALSE(fs::exists(connectionPlist));
        EXPECT_TRUE(waitForNoListener(7890, 10));
        EXPECT_TRUE(waitForNoListener(7891, 10));
        EXPECT_EQ(activeItem(), "absent");
    }

    void expectEverythingGone(const nlohmann::json& result) {
        EXPECT_EQ(result.value("phase", ""), completePhase) << result.dump();
        EXPECT_EQ(result.value("message", ""), completeMessage);
        EXPECT_EQ(result.value("uninstalled", false), true);
        EXPECT_EQ(result.value("quits", 0), 1);
        EXPECT_EQ(result.value("busyAtQuit", true), false);
        expectComponentsRemoved();
        EXPECT_FALSE(fs::exists(app));
        EXPECT_FALSE(fs::exists(privateDirectory));
    }

    std::optional<std::string> profileIdentifier;
    bool readOnlyApp = false;
};

// The parameter: whether the routing helper holds a routing plan, its core
// running, when the flow starts.
class ModelUninstallRoadTest : public UninstallRoadTest, public ::testing::WithParamInterface<bool> {
protected:
    static bool routingPlanHeld() { return GetParam(); }

    // Installed, the software connection on, a browser profile installed and
    // removed by the user, the login item registered and, with the
    // parameter, a routing plan applied through the helper.
    void installEverything() {
        ASSERT_EQ(driver("install", first).value("outcome", ""), "done");
        ASSERT_EQ(driver("enable-software").value("outcome", ""), "done");
        ASSERT_NE(waitForListener(7891, 10), 0);
        ASSERT_EQ(driver("prepare-browser").value("outcome", ""), "done");
        const std::string profile = std::string(privateDirectory) + "/" + std::string(BrowserProfile::profileFile);
        profileIdentifier = *PropertyList::readFile(profile).find("PayloadIdentifier")->string();
        ASSERT_EQ(run("/usr/bin/profiles install -path " + shellQuote(profile)).status, 0);
        ASSERT_EQ(run("/usr/bin/profiles remove -identifier " + shellQuote(*profileIdentifier)).status, 0);
        profileIdentifier.reset();
        ASSERT_EQ(asUser(ownerUid,
                         [] {
                             LaunchdServiceManager().registerService(ServiceKind::mainApp, "");
                             return 0;
                         }),
                  0);
        ASSERT_EQ(loginItemStatus(), 1);
        if (routingPlanHeld()) {
            const auto applied = driver("apply-routing");
            ASSERT_EQ(applied.value("outcome", ""), "done") << applied.dump();
            ASSERT_TRUE(applied["routing"].value("running", false));
            ASSERT_EQ(applied["routing"]["current"]["ownerUID"], ownerUid);
            ASSERT_EQ(routingDaemonStatus(dataDaemon), ServiceStatus::enabled);
        }
    }
};

TEST_P(ModelUninstallRoadTest, EveryStageRunsAndTheAppQuits) {
    installEverything();
    expectEverythingGone(driver("model-uninstall"));
}

TEST_P(ModelUninstallRoadTest, AFailedRemovalOfTheAppIsFinishedByASecondRun) {
    installEverything();
    // The app cannot be removed while its folder is read-only.
    const std::string path(app);
    ASSERT_EQ(::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0);
    readOnlyApp = true;
    ASSERT_EQ(::mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);

    const auto failed = driver("model-uninstall");
    EXPECT_EQ(failed.value("phase", ""), appLeftPhase) << failed.dump();
    EXPECT_EQ(failed.value("message", ""), appLeftMessage);
    EXPECT_EQ(failed.value("uninstalled", true), false);
    EXPECT_EQ(failed.value("needsUninstall", false), true);
    EXPECT_EQ(failed.value("quits", -1), 0);
    expectComponentsRemoved();
    EXPECT_TRUE(privateFile("receipt.json").has_value());

    ASSERT_EQ(::umount2(path.c_str(), 0), 0);
    readOnlyApp = false;
    // The next launch of the app that stayed offers to continue.
    const auto relaunched = driver("model-state");
    EXPECT_EQ(relaunched.value("needsUninstall", false), true) << relaunched.dump();
    EXPECT_EQ(relaunched.value("message", ""), continueMessage);
    // Only an app installed again, after the receipt, is offered a first
    // install; its uninstall then finds nothing left but itself.
    ASSERT_EQ(run("rm -rf " + shellQuote(path) + " && cp -a " + shellQuote(TALVO_E2E_DRIVER_BUNDLE) +
                  " /Applications/ && chown -R 0:0 " + shellQuote(path))
                  .status,
              0);
    const auto reinstalled = driver("model-state");
    EXPECT_EQ(reinstalled.value("needsUninstall", true), false) << reinstalled.dump();
    EXPECT_EQ(reinstalled.value("phase", ""), "等待输入");
    expectEverythingGone(driver("model-uninstall"));
}

// The road of a new user in scripts/run: the Profiles pane installs the
// browser profile as it opens, and the uninstall asks to remove it there
// first, which scripts/profiles does from the host with the pane's
// stand-in, given the number the window shows ("本次配置编号：", upper case).
class ProfilesPaneRoadTest : public UninstallRoadTest {
protected:
    static inline const std::string pane = "/usr/lib/talvo-standins/talvo-profiles-pane";

    void SetUp() override {
        UninstallRoadTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) {
            // As in run mode: the person at the screen installs the profile.
            writeSetting("profile-approval", "automatic");
        }
    }

    void TearDown() override {
        if (::geteuid() == 0 && !IsSkipped()) {
            ::unlink("/var/db/talvo-standin/profile-approval");
        }
        UninstallRoadTest::TearDown();
    }

    static bool installed(const std::string& identifier) {
        return fs::exists("/var/run/talvo-standin/profiles/" + identifier + ".mobileconfig");
    }
};

TEST_F(ProfilesPaneRoadTest, TheProfileRemovedByTheWindowsNumberLetsTheUninstallFinish) {
    const auto connected = driver("model-install", first);
    ASSERT_EQ(connected.value("phase", ""), "步骤 1 完成 · 待配置浏览器") << connected.dump();
    const auto browser = driver("model-browser");
    const std::string number = browser.value("profileUUID", "");
    ASSERT_EQ(number.size(), 36U) << browser.dump();
    ASSERT_EQ(number, asciiUppercase(number));
    profileIdentifier = "com.talvo.ip.prototype." + asciiLowercase(number);
    EXPECT_EQ(browser.value("phase", ""), "浏览器设置已完成") << browser.dump();
    ASSERT_TRUE(installed(*profileIdentifier));
    const CommandResult listed = run(pane);
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.output.find("installed                " + number + "\n"), std::string::npos) << listed.output;

    const CommandResult removed = run(pane + " remove " + number);
    ASSERT_EQ(removed.status, 0) << removed.output;
    EXPECT_EQ(removed.output, "Removed the Talvo IP browser profile numbered " + number + ".\n");
    EXPECT_FALSE(installed(*profileIdentifier));
    profileIdentifier.reset();
    // The app's own file stays until the uninstall: handed over, not installed.
    EXPECT_EQ(run(pane).output, "Talvo IP browser profiles:\n  waiting to be installed  " + number + "\n");

    expectEverythingGone(driver("model-uninstall"));
    EXPECT_EQ(run(pane).output, "No Talvo IP browser profile is installed or waiting to be installed.\n");
}

INSTANTIATE_TEST_SUITE_P(Uninstall, ModelUninstallRoadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithARoutingPlanHeld" : "WithoutSystemRouting";
                         });

}  // namespace
}  // namespace talvo::e2e
