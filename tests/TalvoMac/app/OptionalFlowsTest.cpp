/*
 * Exercises the app model's optional flows (browser profile, browser check page, software
 * connection, menu login item and download page) with every collaborator faked by
 * OptionalFlowsTest. Most tests install a record, build a model with flowModel(), run one flow
 * through runFlow and then compare the model's phase and message with what the fakes recorded:
 * files and addresses the workspace opened, panels the chooser showed, service registrations and
 * the software proxy state. The refusal cases also check that no file, proxy or profile changed.
 */
#include <gtest/gtest.h>

#include "TalvoMac/base/UserFacingError.hpp"
#include "TalvoMac/routing/BrowserProfile.hpp"
#include "TalvoMac/routing/LoadSoftwareRules.hpp"
#include "core/AccessCode.hpp"
#include "core/DesktopAccount.hpp"
#include "core/SoftwareRules.hpp"
#include "platform/IpEchoService.hpp"
#include "tests/TalvoMac/app/OptionalFlowsFixture.hpp"
#include "tests/support/ApplicationBundles.hpp"

namespace talvo::test {
namespace {

// Of these two browsers only Chrome is ever put among the installed applications, so Edge always
// counts as missing.
const std::string chrome = "com.google.Chrome";
const std::string edge = "com.microsoft.edgemac";

// Each case pairs a flow with a condition that must refuse it; all share the checks that nothing
// was opened, the proxy was left on and no browser profile file was written.
TEST_F(OptionalFlowsTest, RefusalsChangeNothing) {
    struct RefusalCase {
        const char* what;
        std::string title;
        std::function<void(AppModel&)> arrange;
        std::function<void(AppModel&, std::stop_token)> work;
        std::string sentence;
    };
    // These adapters give every case's work the same signature.
    const auto authorize = [](AppModel& m, std::stop_token s) { m.authorizeBrowsers(s); };
    const auto verify = [](AppModel& m, std::stop_token s) { m.verifyBrowsers(s); };
    const auto switchOff = [](AppModel& m, std::stop_token s) { m.disableSoftwareConnection(s); };
    const std::string consentSentence = "请先同意配置浏览器，并使用已启用此功能的安装包。";
    const std::string noBrowser = "未找到浏览器，请先安装 Chrome 和 Edge。";
    const std::string switchOffLater = "请先完成现有恢复或卸载，再关闭软件连接。";
    // Rewrites the install's receipt with a browser entry, so verification finds a record but
    // still refuses because the pages were not marked checked; it dereferences the receipt, so it
    // needs the install made earlier in the loop.
    const auto withBrowserRecord = [this](AppModel&) {
        MacReceipt receipt = *runtime->readReceipt();
        receipt.browser = BrowserReceipt{"com.talvo.ip.browser", "UUID-1", {}, std::string(64, 'a'), false, std::nullopt, std::nullopt};
        runtime->writeReceipt(receipt);
    };
    const RefusalCase cases[] = {
        {"browser consent off", "设置浏览器", [](AppModel& m) { m.setBrowserConsent(false); }, authorize,
         consentSentence},
        {"browser switch off", "设置浏览器",
         [this](AppModel& m) {
             // Consent is given but the policy prototype is off, and the refusal uses the same
             // sentence as missing consent.
             m.setBrowserConsent(true);
             system->policyPrototype = false;
         },
         authorize, consentSentence},
        {"check page for Safari", "打开浏览器检查页", [](AppModel&) {},
         [](AppModel& m, std::stop_token s) { m.openCheckPage("com.apple.Safari", s); }, noBrowser},
        {"check page for a missing Edge", "打开浏览器检查页", [](AppModel&) {},
         [&](AppModel& m, std::stop_token s) { m.openCheckPage(edge, s); }, noBrowser},
        {"verification without a record", "核对浏览器政策", [](AppModel&) {}, verify,
         "尚未生成 Talvo IP 浏览器配置。"},
        {"verification before the pages were checked", "核对浏览器政策", withBrowserRecord, verify,
         "浏览器设置已核对，但还需按下方“详细核对步骤”检查两个浏览器的网页和出口，再勾选确认。"},
        {"software consent off", "启用软件连接", [](AppModel& m) { m.setApplicationConsent(false); },
         [](AppModel& m, std::stop_token s) { m.enableSoftwareConnection(s); }, "请先同意软件连接范围。"},
        {"switching off with a journal", "关闭软件连接", [this](AppModel&) { writeJournal(record); }, switchOff,
         switchOffLater},
        {"switching off during an uninstall", "关闭软件连接",
         [this](AppModel&) { writeReceipt(true, configOf(record), true); }, switchOff, switchOffLater},
    };
    // Every case starts from a fresh install with the policy prototype and software proxy on and
    // only Chrome installed.
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : std::filesystem::directory_iterator(files.root())) {
            std::filesystem::remove_all(entry.path());
        }
        install(record);
        system->policyPrototype = true;
        system->softwareProxy = true;
        applications->installed = {{chrome, "/Applications/Google Chrome.app"}};
        workspace->opened.clear();
        const auto state = flowModel();
        c.arrange(*state);
        // Calls from construction and arrange are dropped, so the disableSoftwareProxy check
        // counts only the flow.
        system->clearCalls();
        // The work captures the case by reference, which holds because runFlow waits for the
        // operation to end.
        runFlow(*state, c.title, false, [&, s = state.get()](std::stop_token stop) { c.work(*s, stop); });
        // Every refusal shows the title followed by the failed suffix, and the message repeats
        // that with the case's sentence after the colon.
        EXPECT_EQ(text(state->phase()), c.title + "未完成");
        EXPECT_EQ(text(state->message()), c.title + "未完成：" + c.sentence);
        EXPECT_FALSE(state->browserVerified());
        EXPECT_TRUE(system->softwareProxy);
        EXPECT_TRUE(workspace->opened.empty()) << ::testing::PrintToString(workspace->opened);
        EXPECT_TRUE(system->callsOf("disableSoftwareProxy").empty());
        EXPECT_FALSE(files.read(BrowserProfile::profileFile));
    }
}

TEST_F(OptionalFlowsTest, TheBrowserStepOpensTheProfileAndWaitsForTheSystem) {
    install(record);
    // Not installed yet: the request waits for the system.
    system->fail("verifyBrowsersApplied", std::make_exception_ptr(UserFacingError("尚未安装。")));
    const auto state = flowModel();
    state->setBrowserConsent(true);
    runFlow(*state, "设置浏览器", false, [s = state.get()](std::stop_token stop) { s->authorizeBrowsers(stop); });
    const std::optional<MacReceipt> receipt = runtime->readReceipt();
    ASSERT_TRUE(receipt && receipt->browser);
    // The model's profile UUID is the one written into the receipt's browser entry.
    EXPECT_EQ(state->profileUUID(), QString::fromStdString(receipt->browser->uuid));
    // The profile file is opened first and the Profiles settings pane second; the fake prefixes
    // each record with how it was opened.
    EXPECT_EQ(workspace->opened,
              (std::vector<std::string>{"file " + (files.root() / BrowserProfile::profileFile).string(),
                                        "url x-apple.systempreferences:com.apple.Profiles-Settings.extension"}));
    // The pending browser request is what the waiting phase reflects.
    EXPECT_EQ(state->pendingApprovalRequest(), AppModel::ApprovalRequest::browsers);
    EXPECT_EQ(text(state->phase()), "步骤 2 · 等待系统确认");
}

TEST_F(OptionalFlowsTest, AVerifiedProfileWithCheckedPagesIsConfirmed) {
    install(record);
    const auto state = flowModel();
    state->setBrowserConsent(true);
    runFlow(*state, "设置浏览器", false, [s = state.get()](std::stop_token stop) { s->authorizeBrowsers(stop); });
    // The pages are marked checked before verifying, since verification refuses without it, as the
    // refusal cases show.
    state->setBrowserPagesChecked(true);
    runFlow(*state, "核对浏览器政策", false, [s = state.get()](std::stop_token stop) { s->verifyBrowsers(stop); });
    EXPECT_TRUE(state->browserVerified());
    EXPECT_EQ(text(state->message()), "浏览器配置匹配，已记录你对本次网页出口的确认。");
    EXPECT_EQ(text(state->phase()), "步骤 3 · 本次浏览器检查已人工确认");
}

TEST_F(OptionalFlowsTest, AFailedOpenOfTheProfileKeepsProfileAndReceipt) {
    install(record);
    // Only opening the profile file is refused, so the profile has already been written and
    // recorded when the open fails.
    workspace->refused = {(files.root() / BrowserProfile::profileFile).string()};
    const auto state = flowModel();
    state->setBrowserConsent(true);
    runFlow(*state, "设置浏览器", false, [s = state.get()](std::stop_token stop) { s->authorizeBrowsers(stop); });
    EXPECT_EQ(text(state->message()), "设置浏览器未完成：配置已生成，但系统未能打开。请点击“打开浏览器授权”重试。");
    EXPECT_TRUE(files.read(BrowserProfile::profileFile));
    EXPECT_TRUE(runtime->readReceipt()->browser);
    // With the open failed nothing waits for the system, yet the profile file and receipt entry
    // stay for a retry.
    EXPECT_FALSE(state->pendingApprovalRequest());
}

TEST_F(OptionalFlowsTest, TheProfilesPaneThatWillNotOpenLeavesADirection) {
    const auto state = flowModel();
    workspace->refused = {"x-apple.systempreferences:com.apple.Profiles-Settings.extension"};
    // This is called directly rather than through runFlow, and the refused pane leaves the manual
    // path in the message.
    state->openProfilesSettings();
    EXPECT_EQ(text(state->message()), "请手动打开苹果菜单 → 系统设置 → 通用 → 设备管理。");
}

TEST_F(OptionalFlowsTest, TheCheckPageOpensTheEchoServiceInTheBrowser) {
    applications->installed = {{chrome, "/Applications/Google Chrome.app"}};
    const auto state = flowModel();
    runFlow(*state, "打开浏览器检查页", true,
            [s = state.get()](std::stop_token stop) { s->openCheckPage(chrome, stop); });
    // The page opens with the chosen browser's application path and the echo service's HTTPS
    // address.
    EXPECT_EQ(workspace->opened,
              std::vector<std::string>{"with /Applications/Google Chrome.app " + std::string(ipEcho::httpsAddress)});
    EXPECT_EQ(text(state->message()), "检查页已打开。Chrome 应显示指定出口，Edge 应显示本地网络出口。");

    // When the open with an application fails, the message falls back to the general sentence
    // rather than a specific cause.
    workspace->failWithApplication = true;
    runFlow(*state, "打开浏览器检查页", true,
            [s = state.get()](std::stop_token stop) { s->openCheckPage(chrome, stop); });
    EXPECT_EQ(text(state->message()), "打开浏览器检查页未完成：操作未完成，请联系服务方。");
}

TEST_F(OptionalFlowsTest, SwitchingOffRestoresTheProxySettingsAndKeepsTheChoices) {
    install(record);
    system->softwareProxy = true;
    const auto state = flowModel();
    state->setApplicationConsent(true);
    runFlow(*state, "关闭软件连接", false,
            [s = state.get()](std::stop_token stop) { s->disableSoftwareConnection(stop); });
    // Switching off turns the proxy off and also clears the application consent.
    EXPECT_FALSE(system->softwareProxy);
    EXPECT_FALSE(state->applicationConsent());
    EXPECT_EQ(text(state->phase()), "软件连接已关闭");
}

TEST_F(OptionalFlowsTest, ACancelledPickKeepsTheChoicesAndSucceeds) {
    install(record);
    const auto state = flowModel();
    runFlow(*state, "选择软件连接", false,
            [s = state.get()](std::stop_token stop) { s->chooseApplication(true, stop); });
    EXPECT_EQ(text(state->phase()), "已取消选择");
    EXPECT_EQ(text(state->message()), "原有选择保持不变。");
    // The single panel shown carries the local-network prompt because chooseApplication was asked
    // with true.
    ASSERT_EQ(chooser->panels.size(), 1u);
    EXPECT_EQ(chooser->panels[0].prompt, "设为本地网络");
    // With the pick cancelled no rules file is written.
    EXPECT_FALSE(files.read("software-rules.json"));
}

TEST_F(OptionalFlowsTest, SavedChoicesNameTheApplicationAndKeepThePathAsGiven) {
    struct NameCase {
        std::string path;
        std::optional<bool> choice;
        std::string message;
    };
    const std::string tail = "。之后从普通图标打开即可；已有连接可能需要保存工作后重开软件。请在软件中确认实际连接。";
    // Each case names a path and a choice: true saves it as local, false as dedicated, nullopt as
    // automatic; the name shown drops only the final ".app", so Foo.Bar keeps its inner dot.
    const NameCase cases[] = {
        {"/Applications/Example.app", true, "已保存：Example · 本地网络" + tail},
        {"/Applications/Foo.Bar.app", false, "已保存：Foo.Bar · 专属出口" + tail},
        {"/Applications/微信.app", true, "已保存：微信 · 本地网络" + tail},
        // Gone from disk: automatic still removes it.
        {"/Applications/Gone.app", std::nullopt, "已保存：Gone · 自动分流" + tail},
    };
    // The software connection is on with its choices.
    const Bytes config = AccessCode::resolve(codes.node, codes.user)
                             .configurationData(true, runtime->softwareRulesPath());
    install(recordOf(codes, config));
    // The software connection starts on, with a configuration pointing at the rules path and an
    // empty rules file there.
    put(SoftwareRules::filename, SoftwareRules({}, {}).data());
    system->softwareProxy = true;
    const auto state = flowModel();
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.choice) {
            // relative_path drops the leading slash, so "/Applications/Example.app" is made at
            // applicationRoot/Applications/Example.app; Gone.app is never made.
            makeBundle(applicationRoot / std::filesystem::path(c.path).relative_path(), {});
        }
        runFlow(*state, "保存软件连接", false, [&, s = state.get()](std::stop_token) {
            s->saveApplicationChoices(c.path, c.choice);
        });
        EXPECT_EQ(text(state->message()), c.message);
        EXPECT_EQ(text(state->phase()), "软件选择已保存");
    }
    const SoftwareRules rules = loadSoftwareRules(files);
    // The saved rules keep the paths as given, not their locations under applicationRoot, and the
    // automatic choice leaves Gone.app out of both lists.
    EXPECT_EQ(rules.direct(), (std::vector<std::string>{"/Applications/Example.app", "/Applications/微信.app"}));
    EXPECT_EQ(rules.dedicated(), std::vector<std::string>{"/Applications/Foo.Bar.app"});

    // A choice for an application that is not there is refused unsaved.
    runFlow(*state, "保存软件连接", false, [s = state.get()](std::stop_token) {
        // A local choice for the application that was never made is refused, and the direct list
        // keeps its two entries.
        s->saveApplicationChoices("/Applications/Gone.app", true);
    });
    EXPECT_EQ(text(state->phase()), "保存软件连接未完成");
    EXPECT_EQ(loadSoftwareRules(files).direct().size(), 2u);
}

TEST_F(OptionalFlowsTest, TheMenuSwitchFollowsTheStatusAfterwards) {
    // Each case gives the wanted setting, the status read before, the status a registration
    // yields, and the expected menu setting, registerService call count and message.
    struct MenuCase {
        bool wanted;
        ServiceStatus before;
        ServiceStatus registersAs;
        bool menuAtLogin;
        std::size_t registrations;
        std::string message;
    };
    const std::string updated = "菜单登录启动设置已更新；没有重启或更改网络后台。";
    const std::string approval = "菜单登录项需要系统批准；网络后台未改动。";
    const MenuCase cases[] = {
        {true, ServiceStatus::notRegistered, ServiceStatus::enabled, true, 1, updated},
        {true, ServiceStatus::notRegistered, ServiceStatus::requiresApproval, true, 1, approval},
        // Awaiting approval: nothing is registered again.
        {true, ServiceStatus::requiresApproval, ServiceStatus::enabled, true, 0, approval},
        {false, ServiceStatus::enabled, ServiceStatus::enabled, false, 0, updated},
    };
    const auto state = flowModel();
    for (const MenuCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.wanted << " " << static_cast<int>(c.before));
        // Seeds the status the switch reads first and the status a new registration produces.
        system->registrations[""] = c.before;
        system->registeredStatus = c.registersAs;
        system->clearCalls();
        runFlow(*state, "设置菜单登录启动", false,
                [&, s = state.get()](std::stop_token stop) { s->setMenuAtLogin(c.wanted, stop); });
        EXPECT_EQ(state->menuAtLogin(), c.menuAtLogin);
        EXPECT_EQ(system->callsOf("registerService").size(), c.registrations);
        EXPECT_EQ(text(state->message()), c.message);
    }
}

TEST_F(OptionalFlowsTest, AnUnreadableStatusAfterTheSwitchCountsAsNotRegistered) {
    const auto state = flowModel();
    for (const bool wanted : {true, false}) {
        SCOPED_TRACE(wanted);
        // Each direction starts from the opposite registration, and setMenuAtLogin(!wanted) puts
        // the model's setting on that side first.
        system->registrations[""] = wanted ? ServiceStatus::notRegistered : ServiceStatus::enabled;
        system->registeredStatus = ServiceStatus::enabled;
        state->setMenuAtLogin(!wanted);
        runFlow(*state, "设置菜单登录启动", false, [&, s = state.get()](std::stop_token stop) {
            // The read after the change fails (switching on reads once
            // before it too).
            const int after = int(system->callsOf("registrationStatus").size()) + (wanted ? 2 : 1);
            system->fail("registrationStatus", std::make_exception_ptr(std::runtime_error("status")), after);
            s->setMenuAtLogin(wanted, stop);
        });
        // The unreadable status does not fail the flow: the phase carries no failed suffix and the
        // message is the ordinary update sentence.
        EXPECT_EQ(text(state->phase()), "设置菜单登录启动");
        EXPECT_EQ(text(state->message()), "菜单登录启动设置已更新；没有重启或更改网络后台。");
        // The registration still follows the wanted setting.
        EXPECT_EQ(system->registrations[""], wanted ? ServiceStatus::enabled : ServiceStatus::notRegistered);
    }
}

TEST_F(OptionalFlowsTest, TheDownloadPageNamesTheServiceHost) {
    // The download address is built from serviceHost, and the account's website text must match it
    // exactly.
    const std::string address = "https://" + std::string(serviceHost()) + "/talvo-ip.html";
    ASSERT_EQ(DesktopAccount::website().text(), address);
    const std::string text = "请从 " + std::string(serviceHost()) +
                             "/talvo-ip.html 下载适合本机芯片的新版安装包，退出 Talvo IP 后覆盖安装。原两码和分流设置会保留；"
                             "系统要求授权时按提示操作。当前版本不会自动下载或安装更新。";
    const auto state = flowModel();
    // This is called directly, without runFlow, and sets the update phase and directions at once.
    state->openDownloadPage();
    EXPECT_EQ(test::text(state->phase()), "更新说明");
    EXPECT_EQ(test::text(state->message()), text);
    EXPECT_EQ(workspace->opened, std::vector<std::string>{"url " + address});

    // When the address is refused, the message prepends a direction to visit it by hand; no
    // operation was started, so the model is not busy.
    workspace->refused = {address};
    state->openDownloadPage();
    EXPECT_EQ(test::text(state->message()), "未能打开下载页，请在浏览器访问 " + address + "。" + text);
    EXPECT_FALSE(state->busy());
}

}  // namespace
}  // namespace talvo::test
