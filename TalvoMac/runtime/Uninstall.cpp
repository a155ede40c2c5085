// Removing the connection service and the private state of this
// installation, only after proving that all of it is this installation's.
#include <optional>

#include "TalvoMac/base/UserFacingError.hpp"
#include "TalvoMac/routing/BrowserProfile.hpp"
#include "TalvoMac/routing/LoadSoftwareRules.hpp"
#include "TalvoMac/runtime/ConfigurationCheck.hpp"
#include "TalvoMac/runtime/MacRuntime.hpp"
#include "TalvoMac/runtime/NativeJournalStore.hpp"
#include "core/SoftwareRules.hpp"

namespace talvo {
namespace {

constexpr const char* unownedSentence = "有未归属组件，不能当作重复卸载成功。";
constexpr const char* reappearedSentence = "卸载后的组件状态已变化，请保留记录并联系服务方。";

}  // namespace

bool MacRuntime::removedByUninstall(const std::optional<MacReceipt>& receipt) {
    return isUninstalling(receipt) && receipt->componentsRemoved == true;
}

bool MacRuntime::nothingReappeared(bool askKeychain) const {
    return !(askKeychain && credentials.read(CredentialStore::activeAccount)) && !files.read(configurationFile) &&
           !NativeJournalStore(files).load() && !system->daemonPropertyListExists();
}

bool MacRuntime::finishedUninstall(const std::optional<MacReceipt>& receipt, bool askKeychain) const {
    if (!removedByUninstall(receipt) || !nothingReappeared(askKeychain)) {
        return false;
    }
    // Only an app installed after the final receipt is a new installation;
    // a failed "remove-app" leaves the bundle that was there before it.
    const std::optional<FileChangeTime> bundle = system->bundleExecutableChangeTime();
    const std::optional<FileChangeTime> written = files.changeTime(receiptFile);
    return bundle && written && *bundle > *written;
}

MacReceipt MacRuntime::receiptToInstallOver(const std::optional<MacReceipt>& stored) const {
    if (!stored) {
        return MacReceipt{};
    }
    MacReceipt receipt = *stored;
    if (finishedUninstall(stored, true)) {
        receipt.uninstalling.reset();
        receipt.componentsRemoved.reset();
    }
    return receipt;
}

void MacRuntime::uninstall(std::stop_token stop) {
    const std::optional<MacReceipt> receipt = readReceipt();
    bool ownerRecord = false;
    try {
        ownerRecord = system->ownerRecordExists();
    } catch (...) {
        throw UserFacingError("安装记录无法核对，未移除组件。");
    }
    const bool uninstalling = isUninstalling(receipt);
    // Only a removed owner record of an installation already being (or never)
    // taken apart excuses the account check.
    if (ownerRecord || (receipt && !uninstalling)) {
        assertInstallingUser();
    }

    if (!receipt) {
        if (credentials.read(CredentialStore::activeAccount) || files.read(configurationFile)) {
            throw UserFacingError(unownedSentence);
        }
        system->perform(MacSystem::BackgroundAction::uninstall);
        // An installation killed in its first receipt write left only its
        // temporary, which goes as every deletion's does, and with it the
        // directory when nothing else is in it.
        files.removeStaleTemporaries();
        files.removeDirectory();
        return;
    }

    if (const std::optional<ConfigurationJournal> journal = NativeJournalStore(files).load()) {
        journal->validateRemoval(credentials.read(CredentialStore::activeAccount), uninstalling);
    }

    if (removedByUninstall(receipt)) {
        if (!nothingReappeared(true)) {
            throw UserFacingError(reappearedSentence);
        }
        return;
    }

    loadSoftwareRules(files);
    // A removal that stopped after "config.json" went has nothing left for
    // the guard to prove.
    if (!uninstalling || files.read(configurationFile)) {
        verifyOwnership();
    }

    if (const std::optional<BrowserReceipt>& browser = receipt->browser) {
        system->verifyBrowsersRestored(*browser);
        const std::optional<Bytes> copy = files.read(BrowserProfile::profileFile);
        const bool copyAccepted =
            copy ? profileHashOf(*copy) == browser->profileHash : uninstalling || browser->preparedProfileMatches();
        if (!copyAccepted) {
            throw UserFacingError("本人描述文件副本缺失或已改变；未注销后台，请保留现场。");
        }
    }

    MacReceipt begun = *receipt;
    begun.uninstalling = true;
    writeReceipt(begun);

    retireRegistrations(stop);
    system->perform(MacSystem::BackgroundAction::uninstall);
    if (system->daemonPropertyListExists()) {
        throw UserFacingError("后台定义尚未移除，未删除凭据。");
    }
    credentials.remove(CredentialStore::activeAccount);
    files.remove(configurationFile);
    if (receipt->browser) {
        files.remove(BrowserProfile::profileFile);
    }
    files.remove(configurationCheckFile);
    files.remove(SoftwareRules::filename);
    NativeJournalStore(files).save(std::nullopt);

    MacReceipt removed = begun;
    removed.serviceOwned = false;
    removed.configurationHash.reset();
    removed.componentsRemoved = true;
    removed.browser.reset();
    writeReceipt(removed);
}

}  // namespace talvo
