// The desktop app's window end to end: the road driver opens the real
// window over the real model, offscreen (where no tray exists), as the owner
// user; a code pair from the operator's stand-in is typed into the two
// fields and the consent clicked, through the sandbox's management script,
// service manager, launcher and proxy core.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "TalvoMac/routing/BrowserProfile.hpp"
#include "TalvoMac/routing/RoutingHelperClient.hpp"
#include "platform/PropertyList.hpp"
#include "tests/e2e/DriverBundleTest.hpp"
#include "tests/e2e/RoutingDaemons.hpp"
#include "tests/e2e/VirtualDisplay.hpp"

namespace talvo::e2e {
namespace {

class WindowInstallTest : public DriverBundleTest {
protected:
    // A pair from the operator's stand-in.
    test::Codes issuedCodes() {
        const CommandResult issued = run(shellQuote(TALVO_ISSUE_CODES));
        EXPECT_EQ(issued.status, 0);
        const auto newline = issued.output.find('\n');
        if (newline == std::string::npos) {
            return {};
        }
        return {issued.output.substr(0, newline),
                issued.output.substr(newline + 1, issued.output.find('\n', newline + 1) - newline - 1)};
    }
};

TEST_F(WindowInstallTest, CodesTypedIntoTheWindowInstallAndShowTheBrowserCard) {
    const test::Codes codes = issuedCodes();
    ASSERT_FALSE(codes.user.empty());

    const auto shown = driver("window-start");
    EXPECT_EQ(shown.value("step", -2), 0) << shown.dump();
    EXPECT_EQ(shown.value("installed", true), false);

    const CommandResult result = run("QT_QPA_PLATFORM=offscreen " + shellQuote(driverPath) + " window-install " +
                                         shellQuote(codes.node) + " " + shellQuote(codes.user),
                                     ownerUid);
    EXPECT_EQ(result.status, 0) << result.output;
    const auto window = nlohmann::json::parse(result.output, nullptr, false);
    ASSERT_TRUE(window.is_object()) << result.output;
    EXPECT_EQ(window.value("timedOut", true), false) << window.dump();
    EXPECT_EQ(window.value("busySeen", false), true) << window.dump();
    EXPECT_EQ(window.value("installed", false), true) << window.dump();
    EXPECT_EQ(window.value("phase", ""), "步骤 1 完成 · 待配置浏览器");
    EXPECT_EQ(window.value("exitLine", ""), "指定出口：127.0.0.2");
    EXPECT_EQ(window.value("step", -1), 2);
    // Without a tray, closing the window during the install is refused with
    // the reason, and closing it when idle ends the app.
    ASSERT_TRUE(window.contains("closeWhileBusy")) << window.dump();
    EXPECT_EQ(window["closeWhileBusy"].value("windowShown", false), true);
    EXPECT_EQ(window["closeWhileBusy"].value("message", ""), "当前操作尚未结束。请先点击取消，并等恢复结束后再关闭应用。");
    EXPECT_EQ(window.value("quitOnClose", false), true) << window.dump();
    // The next launch reads the finished install back.
    const auto again = driver("window-start");
    EXPECT_EQ(again.value("installed", false), true) << again.dump();
    EXPECT_EQ(again.value("step", -1), 2);
}

// The states only real flows reach, pictured as the window shows them:
// connected, the browser profile prepared (and installed, as the sandbox's
// person at the screen does), the software connection on, the connection
// checked, the uninstall finished.
TEST_F(WindowInstallTest, TheRealFlowsStatesPictured) {
    const test::Codes codes = issuedCodes();
    ASSERT_FALSE(codes.user.empty());
    // The person at the screen installs the profile System Settings shows.
    writeSetting("profile-approval", "automatic");
    const std::string pictures = "/tmp/talvo-window-pictures";
    ASSERT_EQ(run("rm -rf " + pictures + " && install -d -m 700 -o 501 -g 501 " + pictures).status, 0);

    const std::string environment = "QT_QPA_PLATFORM=offscreen TALVO_SCREENSHOTS=" + pictures + " ";
    const CommandResult result = run(environment + shellQuote(driverPath) + " window-road " + shellQuote(codes.node) +
                                         " " + shellQuote(codes.user),
                                     ownerUid);
    ::unlink("/var/db/talvo-standin/profile-approval");
    const auto window = nlohmann::json::parse(result.output, nullptr, false);
    ASSERT_TRUE(window.is_object()) << result.output;
    EXPECT_EQ(result.status, 0) << window.dump();
    nlohmann::json states = window.value("states", nlohmann::json::array());

    // The uninstall asks the user to remove the browser profile in System
    // Settings first; then the app is started again and uninstalls.
    const std::string profile = std::string(privateDirectory) + "/" + std::string(BrowserProfile::profileFile);
    const std::string identifier(*PropertyList::readFile(profile).find("PayloadIdentifier")->string());
    ASSERT_EQ(run("/usr/bin/profiles remove -identifier " + shellQuote(identifier)).status, 0);
    const CommandResult uninstalled = run(environment + shellQuote(driverPath) + " window-uninstall", ownerUid);
    const auto end = nlohmann::json::parse(uninstalled.output, nullptr, false);
    ASSERT_TRUE(end.is_object()) << uninstalled.output;
    EXPECT_EQ(uninstalled.status, 0) << end.dump();
    EXPECT_EQ(end.value("uninstalled", false), true) << end.dump();
    for (const auto& state : end.value("states", nlohmann::json::array())) {
        states.push_back(state);
    }

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"e2e-connected", "步骤 1 完成 · 待配置浏览器"},
        {"e2e-browser-prepared", "浏览器设置已完成"},
        {"e2e-software-connection-on", "软件设置已应用"},
        {"e2e-checked", "出口与设置检查完成"},
        {"e2e-uninstall-finished", "卸载完成"},
    };
    ASSERT_EQ(states.size(), expected.size()) << states.dump();
    for (std::size_t index = 0; index < expected.size(); ++index) {
        EXPECT_EQ(states[index].value("picture", ""), expected[index].first);
        EXPECT_EQ(states[index].value("phase", ""), expected[index].second) << states[index].dump();
        EXPECT_TRUE(std::filesystem::exists(pictures + "/" + expected[index].first + ".png"))
            << expected[index].first;
    }
    // Kept with the gui tests' pictures.
    if (const char* screenshots = std::getenv("TALVO_SCREENSHOTS")) {
        run("cp " + pictures + "/*.png " + shellQuote(screenshots) + "/");
    }
    run("rm -rf " + pictures);
}

// On a display without a tray the setup window's menu bar carries the app's
// menu: a click on "Talvo IP" opens it on the display, with the menu's
// entries, and a click on "刷新本机状态" reads the state again.
TEST_F(WindowInstallTest, TheMenuBarsMenuOpensAndRunsAnEntryUnderX) {
    const VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    const std::string pictures = "/tmp/talvo-window-menu-pictures";
    ASSERT_EQ(run("rm -rf " + pictures + " && install -d -m 700 -o 501 -g 501 " + pictures).status, 0);
    const CommandResult result = run("QT_QPA_PLATFORM=xcb DISPLAY=" + display.name() + " TALVO_SCREENSHOTS=" +
                                         pictures + " " + shellQuote(driverPath) + " window-menu",
                                     ownerUid);
    const auto window = nlohmann::json::parse(result.output, nullptr, false);
    ASSERT_TRUE(window.is_object()) << result.output;
    EXPECT_EQ(result.status, 0) << window.dump();
    EXPECT_EQ(window.value("platform", ""), "xcb");
    EXPECT_EQ(window.value("trayAvailable", true), false);
    EXPECT_EQ(window.value("menuBar", nlohmann::json()), nlohmann::json::array({"Talvo IP"})) << window.dump();
    EXPECT_EQ(window.value("opened", false), true) << window.dump();

    // The menu's entries with nothing installed: those that need an
    // installation are disabled, the rest follow an idle model.
    const nlohmann::json entries = window.value("entries", nlohmann::json::array());
    std::vector<std::pair<std::string, bool>> shown;
    for (const auto& entry : entries) {
        shown.emplace_back(entry.value("text", ""), entry.value("enabled", false));
    }
    const std::vector<std::pair<std::string, bool>> expected = {
        {"检查连接", false},           {"恢复连接", false},   {"选择软件连接", false}, {"刷新本机状态", true},
        {"恢复安装前网络 / 卸载 Talvo IP…", true}, {"登录后显示 Talvo IP 菜单", true}, {"我的账户…", true},
        {"检查更新…", true},           {"官网下载新版…", true}, {"退出菜单与窗口", true},
        // Here closing the window quits.
        {"关闭窗口即退出；退出不注销网络后台", false},
    };
    for (const auto& item : expected) {
        EXPECT_NE(std::find(shown.begin(), shown.end(), item), shown.end())
            << item.first << (item.second ? " enabled" : " disabled") << " in " << entries.dump();
    }
    EXPECT_EQ(shown.size(), 16U) << entries.dump();

    EXPECT_EQ(window.value("phaseAfterClick", ""), "正在读取连接设置") << window.dump();
    EXPECT_EQ(window.value("readingAfterClick", false), true);
    EXPECT_EQ(window.value("closedAfterClick", false), true);
    EXPECT_EQ(window.value("phaseAfter", "-"), window.value("phaseBefore", "")) << window.dump();
    for (const char* picture : {"e2e-window-menu-open", "e2e-window-menu-refreshed"}) {
        EXPECT_TRUE(std::filesystem::exists(pictures + "/" + picture + ".png")) << picture;
    }
    if (const char* screenshots = std::getenv("TALVO_SCREENSHOTS")) {
        run("cp " + pictures + "/*.png " + shellQuote(screenshots) + "/");
    }
    run("rm -rf " + pictures);
}

// On an X display, as scripts/run shows the app: a software app picked
// through the window's directory dialog, then the uninstall in the same
// process. The routing helper still serves the app after the dialog, so the
// uninstall's routing removal runs and the uninstall reaches its end.
TEST_F(WindowInstallTest, AnAppChosenThroughTheDialogThenTheUninstallRunsToItsEnd) {
    // The uninstall's routing removal ends the helper's registration; the
    // tests after this one find it as the sandbox set it up.
    struct RoutingHelperBack {
        ~RoutingHelperBack() {
            if (!std::filesystem::exists(app)) {
                run("cp -a " + shellQuote(TALVO_E2E_DRIVER_BUNDLE) + " /Applications/ && chown -R 0:0 " +
                    shellQuote(app));
            }
            changeRoutingDaemon("unregister", RoutingHelperClient::dataDaemonPlist);
            changeRoutingDaemon("unregister", RoutingHelperClient::controlDaemonPlist);
            run("rm -rf " + shellQuote(routingStore));
            EXPECT_TRUE(restartRoutingHelper());
        }
    } routingHelperBack;
    // The helper of the bundle in place, which the uninstall asks.
    ASSERT_TRUE(restartRoutingHelper());
    const test::Codes codes = issuedCodes();
    ASSERT_FALSE(codes.user.empty());
    ASSERT_EQ(driver("install", codes).value("outcome", ""), "done");
    ASSERT_EQ(driver("enable-software").value("outcome", ""), "done");
    // One of the stand-in macOS's own apps.
    const std::string notebook = "/Applications/Notebook.app";

    const VirtualDisplay display;
    ASSERT_TRUE(display.up());
    const CommandResult result = run("DISPLAY=:" + display.number() + " QT_QPA_PLATFORM=xcb " +
                                         shellQuote(driverPath) + " window-choose-uninstall " + shellQuote(notebook),
                                     ownerUid);
    const auto window = nlohmann::json::parse(result.output, nullptr, false);
    ASSERT_TRUE(window.is_object()) << result.output;
    EXPECT_EQ(result.status, 0) << window.dump();
    EXPECT_EQ(window.value("timedOut", true), false) << window.dump();
    EXPECT_EQ(window.value("dialogShown", false), true) << window.dump();
    EXPECT_EQ(window.value("choicePhase", ""), "软件选择已保存") << window.dump();
    EXPECT_EQ(window.value("anonymousCode", true), false) << window.dump();
    EXPECT_EQ(window.value("phase", ""), "卸载完成") << window.dump();
    EXPECT_EQ(window.value("uninstalled", false), true) << window.dump();
}

}  // namespace
}  // namespace talvo::e2e
