// The browser, software and menu flows, and the two actions outside the
// runner: the Profiles settings and the download page. Workspace calls are
// made on the GUI thread, as the desktop requires.
#include <utility>

#include "TalvoMac/app/AppFunctions.hpp"
#include "TalvoMac/app/AppModel.hpp"
#include "TalvoMac/app/QtText.hpp"
#include "TalvoMac/base/UserFacingError.hpp"
#include "TalvoMac/routing/BrowserProfile.hpp"
#include "TalvoMac/runtime/NativeJournalStore.hpp"
#include "core/DesktopAccount.hpp"
#include "platform/IpEchoService.hpp"

namespace talvo {
namespace {

// openCheckPage accepts only this identifier and the Edge one.
constexpr std::string_view chromeIdentifier = "com.google.Chrome";
constexpr std::string_view edgeIdentifier = "com.microsoft.edgemac";
constexpr std::string_view profilesSettings = "x-apple.systempreferences:com.apple.Profiles-Settings.extension";

// Both refusals in disableSoftwareConnection share this text.
const char* const refuseSoftwareOff = "请先完成现有恢复或卸载，再关闭软件连接。";

// The bundle's name as the file viewer shows it: the last path component
// without its extension.
std::string applicationName(const std::string& bundlePath) {
    std::string path = bundlePath;
    // Trailing slashes are dropped because a path ending in one has an empty stem. For example,
    // "/Applications/Foo.app/" gives "Foo", and a lone "/" is kept.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return std::filesystem::path(path).stem().string();
}

// Empty means automatic and removes the entry, true means local network, and false means the
// dedicated exit. chooseApplication passes its direct flag as this choice.
std::string choiceWord(std::optional<bool> choice) {
    if (!choice) {
        return "自动分流";
    }
    return *choice ? "本地网络" : "专属出口";
}

}  // namespace

// --- Browser profile ------------------------------------------------------

void AppModel::authorizeBrowsers(std::stop_token) {
    // Both the user's consent and the platform's browser policy are required.
    if (!fromModel([this] { return browserConsent_; }) || !runtime_->system->browserPolicyEnabled()) {
        throw UserFacingError("请先同意配置浏览器，并使用已启用此功能的安装包。");
    }
    const BrowserReceipt receipt = runtime_->prepareBrowser();
    // The UUID is shown at once and stays shown even if opening the profile fails.
    onModel([this, uuid = receipt.uuid] { setProfileUUID(q(uuid)); });

    const std::filesystem::path profile = runtime_->files.root() / BrowserProfile::profileFile;
    // openFile runs through a hop, so the workspace call happens on the GUI thread.
    if (!fromModel([this, profile] { return workspace_->openFile(profile); })) {
        throw UserFacingError("配置已生成，但系统未能打开。请点击“打开浏览器授权”重试。");
    }
    // The browsers request is cleared by resumePendingApproval only once browserSettingsApplied_
    // is true. openProfilesSettings is called inside the hop because it uses the workspace.
    onModel([this] {
        pendingApprovalRequest_ = ApprovalRequest::browsers;
        setMessage(QStringLiteral(
            "请在“设备管理”中双击 Talvo IP 浏览器配置并安装。Chrome 使用专用连接，Edge 使用本地网络。"));
        setPhase(QStringLiteral("步骤 2 · 等待系统确认"));
        openProfilesSettings();
    });
}

void AppModel::openProfilesSettings() {
    // A failed open replaces the message just set with manual directions.
    if (!workspace_->openURL(std::string(profilesSettings))) {
        setMessage(QStringLiteral("请手动打开苹果菜单 → 系统设置 → 通用 → 设备管理。"));
    }
}

void AppModel::openCheckPage(const std::string& bundleIdentifier, std::stop_token) {
    std::optional<std::filesystem::path> browser;
    // Any other identifier leaves browser empty and gets the same error as a browser that is not
    // installed.
    if (bundleIdentifier == chromeIdentifier || bundleIdentifier == edgeIdentifier) {
        browser = applications_->applicationPath(bundleIdentifier);
    }
    if (!browser) {
        throw UserFacingError("未找到浏览器，请先安装 Chrome 和 Edge。");
    }
    fromModel([this, &browser] { workspace_->openURL(std::string(ipEcho::httpsAddress), *browser); });
    onModel([this] { setMessage(QStringLiteral("检查页已打开。Chrome 应显示指定出口，Edge 应显示本地网络出口。")); });
}

void AppModel::verifyBrowsers(std::stop_token) {
    const std::optional<MacReceipt> receipt = runtime_->readReceipt();
    if (!receipt || !receipt->browser) {
        throw UserFacingError("尚未生成 Talvo IP 浏览器配置。");
    }
    runtime_->system->verifyBrowsersApplied(*receipt->browser, runtime_->files);
    // The system check runs before the user's confirmation is read. The connection flows reset
    // that confirmation, so it must be given again after them.
    if (!fromModel([this] { return browserPagesChecked_; })) {
        throw UserFacingError(
            "浏览器设置已核对，但还需按下方“详细核对步骤”检查两个浏览器的网页和出口，再勾选确认。");
    }
    onModel([this] {
        setBrowserVerified(true);
        setMessage(QStringLiteral("浏览器配置匹配，已记录你对本次网页出口的确认。"));
        setPhase(QStringLiteral("步骤 3 · 本次浏览器检查已人工确认"));
    });
}

// --- Software connection --------------------------------------------------

void AppModel::enableSoftwareConnection(std::stop_token stop) {
    if (!fromModel([this] { return applicationConsent_; })) {
        throw UserFacingError("请先同意软件连接范围。");
    }
    runtime_->enableSoftwareConnection(stop);
    onModel([this] {
        setApplicationSummary(QStringLiteral("软件代理设置已应用。请保存工作后重新打开相关软件，确认实际连接。"));
        setMessage(QStringLiteral("已保留软件选择；未单独设置的软件按默认服务规则分流。"));
        setPhase(QStringLiteral("软件设置已应用"));
    });
}

// The user and ownership checks come before the journal and receipt refusals.
void AppModel::disableSoftwareConnection(std::stop_token) {
    runtime_->assertInstallingUser();
    runtime_->verifyOwnership();
    if (NativeJournalStore(runtime_->files).load()) {
        throw UserFacingError(refuseSoftwareOff);
    }
    const std::optional<MacReceipt> receipt = runtime_->readReceipt();
    if (isUninstalling(receipt)) {
        throw UserFacingError(refuseSoftwareOff);
    }
    runtime_->system->disableSoftwareProxy(runtime_->files);
    onModel([this] {
        // Consent is cleared, so enableSoftwareConnection refuses until the user agrees again.
        setApplicationConsent(false);
        setPhase(QStringLiteral("软件连接已关闭"));
        setMessage(QStringLiteral("已恢复并核对原网络设置。两码、软件选择和 Chrome、Edge "
                                  "配置均保留。如需回退旧版，可退出后运行旧版安装包。"));
    });
}

// --- Application choices --------------------------------------------------

void AppModel::chooseApplication(bool direct, std::stop_token) {
    if (!chooser_) {
        // This is a logic_error, not a UserFacingError, so the runner shows its generic failure
        // text.
        throw std::logic_error("no application dialog");
    }
    // The dialog runs through a hop on the GUI thread, and an empty result means the user
    // cancelled.
    const std::optional<std::string> path =
        fromModel([this, direct] { return ApplicationPicker(chooser_, fileSystemRoot_).choose(direct); });
    if (!path) {
        onModel([this] {
            setPhase(QStringLiteral("已取消选择"));
            setMessage(QStringLiteral("原有选择保持不变。"));
        });
        return;
    }
    saveApplicationChoices(*path, direct);
}

void AppModel::saveApplicationChoices(const std::string& bundlePath, std::optional<bool> choice) {
    // Automatic removes the entry, also of an application that is gone.
    if (choice) {
        // Only an explicit choice is validated, so automatic can drop the entry of an application
        // that no longer exists.
        ApplicationPicker(chooser_, fileSystemRoot_).validate(bundlePath);
    }
    runtime_->saveSoftwareChoices(bundlePath, choice);
    // For "/Applications/Foo.app" with true, the text names "Foo" followed by the local network
    // word.
    const std::string message = "已保存：" + applicationName(bundlePath) + " · " + choiceWord(choice) +
                                "。之后从普通图标打开即可；已有连接可能需要保存工作后重开软件。请在软件中确认实际连接。";
    onModel([this, message] {
        setMessage(q(message));
        setPhase(QStringLiteral("软件选择已保存"));
    });
}

// --- Menu login item ------------------------------------------------------

void AppModel::setMenuAtLogin(bool wanted, std::stop_token) {
    MacSystem& system = *runtime_->system;
    if (wanted) {
        registerMenuLoginItem(system);
    } else {
        system.unregister(ServiceKind::mainApp, "");
    }
    // Read as the summaries read it: the change is made, and a status that
    // cannot be read is shown as not registered rather than failing it.
    const ServiceStatus status = loginItemStatus();
    onModel([this, status] {
        setMenuAtLogin(loginItemRegistered(status));
        setMessage(status == ServiceStatus::requiresApproval
                       ? QStringLiteral("菜单登录项需要系统批准；网络后台未改动。")
                       : QStringLiteral("菜单登录启动设置已更新；没有重启或更改网络后台。"));
    });
}

// --- Download page --------------------------------------------------------

void AppModel::openDownloadPage() {
    const std::string address = DesktopAccount::website().text();
    const std::string shown = address.substr(address.find("://") + 3);
    const std::string text = "请从 " + shown +
                             " 下载适合本机芯片的新版安装包，退出 Talvo IP 后覆盖安装。原两码和分流设置会保留；"
                             "系统要求授权时按提示操作。当前版本不会自动下载或安装更新。";
    // This is called directly, outside run, so no busy state is set.
    setPhase(QStringLiteral("更新说明"));
    setMessage(q(text));
    // When opening fails, the message is replaced by one that starts with the full address.
    if (!workspace_->openURL(address)) {
        setMessage(q("未能打开下载页，请在浏览器访问 " + address + "。" + text));
    }
}

}  // namespace talvo
