/*
 * Checks the status lines and flags an AppModel derives for the login item, the browser
 * configuration, the software connection and the setup step. Each test first arranges the
 * fixture's fake system, runtime receipt, rules file and installed record. It then builds a model
 * or calls updateSummaries() and reads each line through text(). Changes made to the fakes after a
 * model is built only show once updateSummaries() runs or a new model is made. The tests also show
 * that a source that cannot be read changes only its own line, and that setupStep answers from the
 * fakes at each call.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TalvoMac/base/UserFacingError.hpp"
#include "TalvoMac/routing/BrowserReceipt.hpp"
#include "core/SoftwareRules.hpp"
#include "tests/TalvoMac/app/AppModelFixture.hpp"

namespace talvo::test {
namespace {

using SummariesTest = AppModelTest;

// Each case sets the login item's status and builds a new model, so every line is read from fresh
// state. The last case casts 9, a value no other case uses, and expects the unknown-status line
// with the switch off.
TEST_F(SummariesTest, TheLoginItemLineAndSwitchFollowItsStatus) {
    struct LoginCase {
        ServiceStatus status;
        bool menuAtLogin;
        std::string line;
    };
    const LoginCase cases[] = {
        {ServiceStatus::notRegistered, false, "未启用：下次登录不会自动显示 T 菜单"},
        {ServiceStatus::enabled, true, "已启用：登录后显示 T 菜单"},
        {ServiceStatus::requiresApproval, true, "等待系统批准：请打开登录项设置允许 Talvo IP"},
        {ServiceStatus::notFound, false, "登录启动待确认：请尝试开启，或在系统设置核对"},
        {static_cast<ServiceStatus>(9), false, "登录项状态未知，请在系统设置核对"},
    };
    for (const LoginCase& c : cases) {
        // The status is traced as an int so a failing expectation names its case.
        SCOPED_TRACE(static_cast<int>(c.status));
        // Every test in this file sets the login item's status under this same key of
        // registrations.
        system->registrations[""] = c.status;
        const auto state = model();
        EXPECT_EQ(state->menuAtLogin(), c.menuAtLogin);
        EXPECT_EQ(text(state->menuLoginSummary()), c.line);
    }
}

// Walks the browser line through three states: no receipt, a receipt whose browser entry is not
// set here, and one whose browser entry has a uuid. After that, a failing verification clears the
// applied, verified and pages-checked flags together and shows the error's own sentence.
TEST_F(SummariesTest, TheBrowserLineReadsTheReceiptAndChecksTheProfile) {
    const auto state = model();
    EXPECT_EQ(text(state->browserConfigurationSummary()), "浏览器尚未配置，请点击下方按钮。");

    // The receipt written here leaves the line at not configured; only the browser entry set below
    // changes it.
    writeReceipt(true, std::nullopt, false);
    state->updateSummaries();
    EXPECT_EQ(text(state->browserConfigurationSummary()), "浏览器尚未配置，请点击下方按钮。");

    // The receipt is read back, given a browser entry with a uuid and written again.
    // updateSummaries then passes that exact uuid to verifyBrowsersApplied, as the last recorded
    // call shows.
    MacReceipt receipt = *runtime->readReceipt();
    receipt.browser = BrowserReceipt{};
    receipt.browser->uuid = "0F4C5B7A-1111-4222-8333-944455556666";
    runtime->writeReceipt(receipt);
    state->updateSummaries();
    EXPECT_TRUE(state->browserSettingsApplied());
    EXPECT_EQ(text(state->browserConfigurationSummary()), "已检测到 Chrome 与 Edge 配置，请重新打开浏览器并检查网页出口。");
    EXPECT_EQ(system->callsOf("verifyBrowsersApplied").back(),
              "verifyBrowsersApplied 0F4C5B7A-1111-4222-8333-944455556666");

    // The verified and pages-checked flags are set just before this refresh, so the expectations
    // prove that the failed check resets them rather than leaving earlier values in place.
    system->fail("verifyBrowsersApplied", std::make_exception_ptr(UserFacingError("浏览器配置文件已被修改；操作已停止，请联系服务方。")));
    state->setBrowserVerified(true);
    state->setBrowserPagesChecked(true);
    state->updateSummaries();
    EXPECT_FALSE(state->browserSettingsApplied());
    EXPECT_FALSE(state->browserVerified());
    EXPECT_FALSE(state->browserPagesChecked());
    EXPECT_EQ(text(state->browserConfigurationSummary()), "浏览器配置文件已被修改；操作已停止，请联系服务方。");
}

// The configuration built here differs from the generated one only by the erased find_process
// entry. With it installed, both saved choices still load, the software connection reads as not
// applied, and the line offers the update while keeping the codes and choices.
TEST_F(SummariesTest, TheSoftwareLineOffersTheUpdateOfAnOlderSoftwareConfiguration) {
    const SoftwareRules rules({"/Applications/Local.app"}, {"/Applications/Exit.app"});
    put(SoftwareRules::filename, rules.data());
    // The software-choices configuration from before process lookup.
    auto config = nlohmann::json::parse(textOf(AccessCode::resolve(codes.node, codes.user)
                                                   .configurationData(true, runtime->softwareRulesPath())));
    config["route"].erase("find_process");
    install(recordOf(codes, bytesOf(config.dump())));

    const auto state = model();
    EXPECT_EQ(state->applicationChoices(),
              (AppModel::ApplicationChoices{{"/Applications/Local.app", true}, {"/Applications/Exit.app", false}}));
    EXPECT_FALSE(state->softwareSettingsApplied());
    EXPECT_EQ(text(state->applicationSummary()),
              "软件连接可更新，原两码和已保存的软件选择会保留。点击“同意并启用软件连接”继续。");
}

// The installed record carries the full generated configuration, and the fake reports the software
// proxy on, so the line counts the two saved rules. Reinstalling the fixture's plain record then
// makes the state not applied, even though the system proxy flag stays true.
TEST_F(SummariesTest, AnAppliedSoftwareConnectionCountsTheSavedChoices) {
    const SoftwareRules rules({"/Applications/Local.app"}, {"/Applications/Exit.app"});
    put(SoftwareRules::filename, rules.data());
    install(recordOf(codes, AccessCode::resolve(codes.node, codes.user)
                                .configurationData(true, runtime->softwareRulesPath())));
    system->softwareProxy = true;
    const auto state = model();
    EXPECT_TRUE(state->softwareSettingsApplied());
    EXPECT_EQ(text(state->applicationSummary()), "软件设置已应用，已保存 2 个软件选择。实际连接请在软件中确认。");

    // Applied in the system, but not in the running configuration.
    install(record);
    // updateSummaries re-reads the installed record on the same model, so no new model is needed
    // to see the change.
    state->updateSummaries();
    EXPECT_FALSE(state->softwareSettingsApplied());
    EXPECT_EQ(text(state->applicationSummary()), "请启用软件连接；原有软件选择会保留。");
}

// Rules text that cannot be parsed changes only the software line and leaves the choices empty.
// The login and browser lines read as usual, and stateReadFailed stays false. After the file is
// deleted, the same model falls back to the plain enable prompt, so a missing rules file is not
// treated as an error.
TEST_F(SummariesTest, AFailingSourceStaysInItsOwnLine) {
    put(SoftwareRules::filename, std::string_view("{not rules"));
    system->registrations[""] = ServiceStatus::enabled;
    const auto state = model();
    EXPECT_EQ(text(state->applicationSummary()),
              "软件选择记录无法读取，已保留原文件。请联系服务方核对；没有更改网络设置。");
    EXPECT_TRUE(state->applicationChoices().isEmpty());
    EXPECT_EQ(text(state->menuLoginSummary()), "已启用：登录后显示 T 菜单");
    EXPECT_EQ(text(state->browserConfigurationSummary()), "浏览器尚未配置，请点击下方按钮。");
    EXPECT_FALSE(state->stateReadFailed());

    std::filesystem::remove(files.root() / std::string(SoftwareRules::filename));
    state->updateSummaries();
    EXPECT_EQ(text(state->applicationSummary()), "请启用软件连接；原有软件选择会保留。");
}

// One model is reused for every case, with its flags and the fake's answers changed before each
// call. A correct step each time therefore shows the step is worked out at read time. The cases
// give the order: 0 when not installed and no approval is pending; 1 while an install, the daemon
// list or its approval is outstanding; 2 for browsers; 3 for software; 4 while the login item
// awaits approval; 5 once it is enabled or not registered.
TEST_F(SummariesTest, TheSetupStepIsAskedOfTheMachineAtEveryRead) {
    const auto state = model();
    struct StepCase {
        const char* what;
        bool installed;
        bool needsApproval;
        bool daemonPlist;
        ServiceStatus approval;
        bool browser;
        bool software;
        ServiceStatus login;
        int step;
    };
    const StepCase cases[] = {
        {"nothing", false, false, true, ServiceStatus::enabled, true, true, ServiceStatus::enabled, 0},
        {"approval pending before an install", false, true, true, ServiceStatus::requiresApproval, false, false,
         ServiceStatus::enabled, 1},
        {"installed, no daemon list", true, false, false, ServiceStatus::enabled, true, true, ServiceStatus::enabled,
         1},
        {"installed, daemon awaiting approval", true, false, true, ServiceStatus::requiresApproval, true, true,
         ServiceStatus::enabled, 1},
        {"browsers to do", true, false, true, ServiceStatus::enabled, false, true, ServiceStatus::enabled, 2},
        {"software to do", true, false, true, ServiceStatus::enabled, true, false, ServiceStatus::enabled, 3},
        {"login item awaiting approval", true, false, true, ServiceStatus::enabled, true, true,
         ServiceStatus::requiresApproval, 4},
        {"login item off", true, false, true, ServiceStatus::enabled, true, true, ServiceStatus::notRegistered, 5},
        {"all done", true, false, true, ServiceStatus::enabled, true, true, ServiceStatus::enabled, 5},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.what);
        state->setInstalled(c.installed);
        state->setNeedsApproval(c.needsApproval);
        state->setBrowserSettingsApplied(c.browser);
        state->setSoftwareSettingsApplied(c.software);
        system->registrations[""] = c.login;
        system->daemonPlist = c.daemonPlist;
        // Replaced with a one-element list so no status from an earlier case remains.
        system->approvalStatuses = {c.approval};
        EXPECT_EQ(state->setupStep(), c.step);
    }
}

}  // namespace
}  // namespace talvo::test
