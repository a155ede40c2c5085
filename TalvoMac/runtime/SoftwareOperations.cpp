// The two optional routes of the connection: switching the software
// connection on, the user's per-application choices, and the browser
// configuration profile.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TalvoMac/base/UserFacingError.hpp"
#include "TalvoMac/routing/BrowserProfile.hpp"
#include "TalvoMac/routing/LoadSoftwareRules.hpp"
#include "TalvoMac/routing/SoftwareProxyBackup.hpp"
#include "TalvoMac/runtime/MacRuntime.hpp"
#include "TalvoMac/runtime/NativeJournalStore.hpp"
#include "core/AccessCode.hpp"
#include "core/ConfigurationTransaction.hpp"
#include "core/OperationGate.hpp"
#include "core/SoftwareRules.hpp"

namespace talvo {
namespace {

constexpr const char* restoreFirstSentence = "请先恢复连接，再启用软件连接。";
constexpr const char* enableFirstSentence = "请先在软件连接步骤启用设置，再保存软件选择。";
constexpr const char* configureFirstSentence = "请先完成 Talvo IP 连接配置，再设置浏览器。";

}  // namespace

void MacRuntime::enableSoftwareConnection(std::stop_token stop) {
    assertInstallingUser();
    verifyOwnership();
    // Once an uninstall has begun the launcher no longer starts the core, so
    // a transaction's restart would find nothing on 7890 and leave its
    // journal behind in the middle of its own rollback.
    if (isUninstalling(readReceipt())) {
        throw UserFacingError("先继续完成卸载连接设置。");
    }
    const std::optional<StoredAccess> access = activeAccess();
    if (!access) {
        throw UserFacingError(restoreFirstSentence);
    }
    if (!connectionListener(7890, stop)) {
        throw UserFacingError(restoreFirstSentence);
    }
    connectionListener(7891, stop);
    SoftwareProxyBackup::load(files);
    recordRoutingFindings();

    loadSoftwareRules(files);
    if (!files.read(SoftwareRules::filename)) {
        // The runtime's check needs the rule set the configuration names.
        files.write(SoftwareRules().data(), SoftwareRules::filename);
    }

    const AccessProfile profile = AccessCode::resolve(access->nodeCode, access->userCode);
    const Bytes candidate = profile.configurationData(true, softwareRulesPath());
    if (candidate != access->config) {
        // A gate of its own, so the window's gate does not see it; Cancel
        // reaches it through the operation's token. The runtime is this one,
        // which outlives the call.
        ConfigurationTransaction transaction(std::shared_ptr<ConfigurationRuntime>(std::shared_ptr<void>(), this),
                                             std::make_shared<NativeJournalStore>(files),
                                             std::make_shared<OperationGate>());
        transaction.replace(StoredAccess{access->nodeCode, access->userCode, candidate}.encoded(), stop);
    }

    if (!connectionListener(7891, stop)) {
        throw UserFacingError("软件连接未启动，系统网络设置未改动。");
    }
    system->enableSoftwareProxy(files);
}

void MacRuntime::saveSoftwareChoices(const std::string& bundlePath, std::optional<bool> direct) {
    assertInstallingUser();
    verifyOwnership();
    if (NativeJournalStore(files).load()) {
        throw UserFacingError(enableFirstSentence);
    }
    const std::optional<Bytes> config = files.read(configurationFile);
    if (!config || !usesSoftwareChoices(*config, true) || !system->softwareProxyApplied(files)) {
        throw UserFacingError(enableFirstSentence);
    }
    const std::optional<Bytes> original = files.read(SoftwareRules::filename);
    if (!original) {
        throw UserFacingError("软件选择记录缺失，请重新启用软件连接。");
    }
    const SoftwareRules rules(*original);
    const SoftwareRules updated = rules.setting(bundlePath, direct);
    if (updated == rules) {
        return;
    }
    replaceSoftwareRules(*original, updated.data());
}

void MacRuntime::replaceSoftwareRules(const Bytes& original, const Bytes& updated) const {
    // Another program may have changed the choices since they were read;
    // its change wins and the user refreshes. This narrows the window, it
    // does not lock the file.
    const std::optional<Bytes> current = files.read(SoftwareRules::filename);
    if (!current || *current != original) {
        throw UserFacingError("软件选择已被其他程序更改，请刷新后重试。");
    }
    files.write(updated, SoftwareRules::filename);
}

BrowserReceipt MacRuntime::prepareBrowser() {
    const std::optional<StoredAccess> access = activeAccess();
    if (!access) {
        throw UserFacingError(configureFirstSentence);
    }
    const std::optional<Bytes> config = files.read(configurationFile);
    if (!config || *config != access->config) {
        throw UserFacingError(configureFirstSentence);
    }
    // Made from nothing when there is none; prepare saves it with its record.
    MacReceipt receipt = receiptOrFresh(false);
    if (!system->browserPolicyEnabled()) {
        throw UserFacingError("此安装包未启用浏览器测试功能。请联系服务方获取获授权的测试包。");
    }
    std::vector<PolicySnapshot> before;
    if (!receipt.browser) {
        before = system->snapshotBrowserPolicies();
        system->checkNoBrowserConflicts(before);
    }
    const std::optional<BrowserReceipt> existing = receipt.browser;
    return BrowserProfile::prepare(existing, before, files, browserRecordSaver(receipt));
}

}  // namespace talvo
