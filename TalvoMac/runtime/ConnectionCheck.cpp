// The runtime's last three operations of a configuration change: the
// connection check, commit and restore.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "TalvoMac/base/UserFacingError.hpp"
#include "TalvoMac/runtime/MacRuntime.hpp"
#include "TalvoMac/runtime/NativeJournalStore.hpp"
#include "core/AccessCode.hpp"

namespace talvo {
namespace {

constexpr double readinessBudget = 45;

// Clears the memory of a cancelled restart on every way out of a restore.
class ClearOnExit {
public:
    explicit ClearOnExit(std::function<void()> clear) : clear_(std::move(clear)) {}
    ~ClearOnExit() { clear_(); }
    ClearOnExit(const ClearOnExit&) = delete;
    ClearOnExit& operator=(const ClearOnExit&) = delete;

private:
    std::function<void()> clear_;
};

}  // namespace

void MacRuntime::checkConnection(const Bytes& record, std::stop_token stop) {
    runStep(connectionLabel, [&] { checkConnectionBody(record, stop); });
}

void MacRuntime::checkConnectionBody(const Bytes& record, std::stop_token stop) {
    setLastNetworkReport(std::nullopt);
    system->verifyInstallation();
    const StoredAccess access = decodedRecord(record);
    const AccessProfile profile = AccessCode::resolve(access.nodeCode, access.userCode);
    if (awaitsApproval()) {
        throw UserFacingError("后台权限需要批准，请在系统设置中允许 Talvo IP。");
    }
    system->verifyCore();

    const NetworkReadinessReport report = waitForExpectedExit(
        profile.canonicalExpectedExitIp(), readinessBudget, [this] { return system->uptime(); },
        [this, &stop](double seconds) { system->sleep(seconds, stop); },
        [this](std::int64_t seconds) { selfTestProgress(seconds); },
        [this, &stop](double budget) { return system->selfTestProbe(budget, stop); }, stop);
    setLastNetworkReport(report);

    switch (report.state) {
        case NetworkReadinessReport::State::ready:
            return;
        case NetworkReadinessReport::State::deadline:
            throw UserFacingError(
                "45 秒内未能确认连接就绪，原因尚未确定。请检查本机网络或稍后重试；如持续出现，请联系服务方。"
                "检测没有重启连接服务，也没有改为本地直连。错误编号 QTX-M101。");
        case NetworkReadinessReport::State::wrongExit:
            throw UserFacingError(
                "检测到的出口 IP 与接入码不符。若正在换码，将恢复原配置；请联系服务方核查。错误编号 QTX-M102。");
    }
}

void MacRuntime::commit(const Bytes& candidate) {
    // Not a step of its own: a failed commit replaces the detail with its
    // sentence, without a label.
    try {
        const StoredAccess access = decodedRecord(candidate);
        const std::optional<Bytes> written = files.read(configurationFile);
        if (!written || *written != access.config) {
            throw UserFacingError("提交前配置发生变化；已停止。");
        }
        credentials.write(candidate, CredentialStore::activeAccount);
        recordOwnedConfiguration(access.config);
    } catch (const UserFacingError& failure) {
        setFailureDetail(failure.message());
        throw;
    } catch (...) {
        setFailureDetail("受保护凭据提交失败。");
        throw;
    }
}

void MacRuntime::restore(const std::optional<Bytes>& previous, std::stop_token stop) {
    runStep(restoreLabel, [&] {
        const ClearOnExit clear([this] { setCancelledActivation(std::nullopt); });
        restoreBody(previous, stop);
    });
}

void MacRuntime::restoreBody(const std::optional<Bytes>& previous, std::stop_token stop) {
    reportProgress("恢复上一次配置");
    assertInstallingUser();
    verifyOwnership();

    if (!previous) {
        // A first installation rolled back before it owned anything, or a
        // restore to nothing that ended but for the journal's deletion: only
        // the stop is asked for, and no owned receipt is required. That end
        // state is an unowned receipt without a hash; the stop keeps the
        // daemon's property list, so the list counts only without a receipt.
        const auto journal = NativeJournalStore(files).load();
        if (journal && !journal->previous && journal->phase == ConfigurationJournal::Phase::restoring) {
            const auto receipt = readReceipt();
            const bool leftBehind = (receipt && (receipt->serviceOwned || receipt->configurationHash)) ||
                                    files.read(configurationFile) || credentials.read(CredentialStore::activeAccount) ||
                                    (!receipt && system->daemonPropertyListExists());
            if (!leftBehind) {
                system->perform(MacSystem::BackgroundAction::stop);
                return;
            }
        }
    }

    const auto owned = readReceipt();
    if (!owned || !owned->serviceOwned) {
        throw UserFacingError("恢复缺少本人组件的所有权记录。");
    }

    if (!previous) {
        system->perform(MacSystem::BackgroundAction::stop);
        system->waitForPortRelease(stop);
        files.remove(configurationFile);
        credentials.remove(CredentialStore::activeAccount);
        MacReceipt receipt = receiptOrFresh(false);
        receipt.serviceOwned = false;
        receipt.configurationHash.reset();
        writeReceipt(receipt);
        return;
    }

    const StoredAccess access = decodedRecord(*previous);
    const std::optional<std::string> before = connectionListener(7890, stop);
    connectionListener(7891, stop);
    const auto cancelled = cancelledActivation();
    const bool untouchedCore = before && cancelled && *cancelled == CancelledNativeActivation{access.config, *before};

    files.write(access.config, configurationFile);
    credentials.write(*previous, CredentialStore::activeAccount);
    recordOwnedConfiguration(access.config);

    // The core that was running before the cancelled apply still runs, on
    // the configuration now put back: restarting it would only ask for the
    // prompt the user just dismissed.
    const std::optional<std::string> after = connectionListener(7890, stop);
    if (!(untouchedCore && after == before)) {
        system->perform(MacSystem::BackgroundAction::restart);
    }
    if (awaitsApproval()) {
        throw UserFacingError("旧配置已保留，但后台权限尚未批准，请保留恢复记录。");
    }
}

}  // namespace talvo
