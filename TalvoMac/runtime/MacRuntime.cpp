/*
 * Supplies the shared plumbing of the runtime. It holds the progress handler, failure detail, last
 * network report and cancelled activation behind one mutex. It runs steps so that each failure
 * adds a readable text to the detail. Receipt changes are read–modify–write: a receipt comes from
 * readReceipt, receiptOrFresh or receiptToInstallOver, one field is changed, and writeReceipt
 * stores the whole record. verifyOwnership checks "config.json" against the configurations of the
 * journal in progress, then against the receipt's hash.
 */
#include "TalvoMac/runtime/MacRuntime.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "TalvoMac/base/UserFacingError.hpp"
#include "TalvoMac/runtime/NativeJournalStore.hpp"
#include "TalvoMac/runtime/NativeMacSystem.hpp"
#include "core/AccessCodeError.hpp"
#include "core/Cancellation.hpp"
#include "core/LifecycleError.hpp"
#include "core/Sha256.hpp"
#include "platform/SystemProxySettings.hpp"

namespace talvo {
namespace {

constexpr const char* otherUserSentence = "请使用安装 Talvo IP 时的 Mac 账号。若尚未完成安装，请先运行安装包。";

}  // namespace

// A null system argument is replaced by a NativeMacSystem.
MacRuntime::MacRuntime(PrivateFiles files, SystemProxyProbe proxyProbe, CredentialStore credentials,
                       std::shared_ptr<MacSystem> system)
    : files(std::move(files)),
      credentials(std::move(credentials)),
      system(system ? std::move(system) : std::make_shared<NativeMacSystem>()),
      proxyProbe_(std::move(proxyProbe)) {}

void MacRuntime::setProgressHandler(ProgressHandler handler) {
    const std::lock_guard lock(stateMutex_);
    onProgress_ = std::move(handler);
}

std::shared_ptr<MacRuntime> MacRuntime::forSystem(const PrivateFiles& files) {
    return std::make_shared<MacRuntime>(files, SystemProxyProbe(std::make_shared<StoredSystemProxySettings>()));
}

// The handler is copied under the lock and called after the lock is released, so a handler that
// reads the runtime's state does not deadlock.
void MacRuntime::reportProgress(const std::string& line) const {
    ProgressHandler handler;
    {
        const std::lock_guard lock(stateMutex_);
        handler = onProgress_;
    }
    // Called outside the lock: the handler may well ask for the detail.
    if (handler) {
        handler(line);
    }
}

std::optional<std::string> MacRuntime::failureDetail() const {
    const std::lock_guard lock(stateMutex_);
    return failureDetail_;
}

void MacRuntime::clearFailureDetail() {
    setFailureDetail(std::nullopt);
}

void MacRuntime::setFailureDetail(std::optional<std::string> detail) {
    const std::lock_guard lock(stateMutex_);
    failureDetail_ = std::move(detail);
}

// For example, a check failure and then a restore failure give "检查配置：X · 恢复原配置：Y".
void MacRuntime::appendFailure(const std::string& item) {
    const std::lock_guard lock(stateMutex_);
    failureDetail_ = failureDetail_ ? *failureDetail_ + " · " + item : item;
}

std::optional<NetworkReadinessReport> MacRuntime::lastNetworkReport() const {
    const std::lock_guard lock(stateMutex_);
    return lastNetworkReport_;
}

void MacRuntime::clearLastNetworkReport() {
    setLastNetworkReport(std::nullopt);
}

void MacRuntime::setLastNetworkReport(std::optional<NetworkReadinessReport> report) {
    const std::lock_guard lock(stateMutex_);
    lastNetworkReport_ = std::move(report);
}

std::optional<CancelledNativeActivation> MacRuntime::cancelledActivation() const {
    const std::lock_guard lock(stateMutex_);
    return cancelledActivation_;
}

void MacRuntime::setCancelledActivation(std::optional<CancelledNativeActivation> activation) {
    const std::lock_guard lock(stateMutex_);
    cancelledActivation_ = std::move(activation);
}

// A cancellation passes through without touching the detail. Any other exception adds
// "<label>：<text>" and is rethrown with its original type.
void MacRuntime::runStep(std::string_view label, const std::function<void()>& operation) {
    try {
        operation();
    } catch (const TaskCancelled&) {
        throw;
    } catch (...) {
        appendFailure(std::string(label) + "：" + failureText(std::current_exception()));
        throw;
    }
}

// The error is rethrown so each catch can pick its type. Any type not listed gets a generic
// sentence, so no raw what() text is ever recorded.
std::string MacRuntime::failureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const UserFacingError& failure) {
        return failure.message();
    } catch (const AccessCodeException& failure) {
        return std::string(sentence(failure.error()));
    } catch (const LifecycleFailure& failure) {
        return std::string(sentence(failure.error()));
    } catch (const ServiceManagementError& failure) {
        return "连接后台操作失败（系统错误 " + std::to_string(failure.code()) + "）。请保留此提示并联系服务方。";
    } catch (...) {
        return "系统后台或受保护文件操作失败，未输出原始错误。";
    }
}

void MacRuntime::assertInstallingUser() const {
    // Whatever is wrong with the owner record, the user learns only that
    // this is not the installing account.
    try {
        system->assertCurrentUser();
    } catch (...) {
        throw UserFacingError(otherUserSentence);
    }
}

std::optional<std::string> MacRuntime::connectionListener(int port, std::stop_token stop) const {
    // The daemon's launchd target and a timeout of 4 are fixed here. Only the port and the stop
    // token come from the caller.
    return system->verifiedListener(port, connectionTarget, 4, std::move(stop));
}

void MacRuntime::selfTestProgress(std::int64_t seconds) const {
    // The 45 is fixed in the text; only the elapsed seconds vary.
    reportProgress("网络自测 · 等待就绪 " + std::to_string(seconds) + "/45 秒 · 不重启服务");
}

bool MacRuntime::awaitsApproval() const {
    return system->daemonApprovalStatus() == ServiceStatus::requiresApproval;
}

// A missing file gives none, and errors from reading the file pass on. A decoding error and a
// schema other than 1, such as 2, both fall through to the same refusal.
std::optional<MacReceipt> MacRuntime::readReceipt() const {
    const auto bytes = files.read(receiptFile);
    if (!bytes) {
        return std::nullopt;
    }
    try {
        MacReceipt receipt = MacReceipt::decoded(*bytes);
        if (receipt.schema == 1) {
            return receipt;
        }
    } catch (const std::invalid_argument&) {
    }
    throw UserFacingError("安装记录版本不符或损坏；不接管未知安装。");
}

// A corrupt receipt still throws here; it is never replaced by a fresh one.
MacReceipt MacRuntime::receiptOrFresh(bool serviceOwned) const {
    if (std::optional<MacReceipt> receipt = readReceipt()) {
        return *std::move(receipt);
    }
    MacReceipt fresh;
    fresh.serviceOwned = serviceOwned;
    return fresh;
}

void MacRuntime::writeReceipt(const MacReceipt& receipt) const {
    files.write(receipt.encoded(), receiptFile);
}

// The receipt is changed on a copy before it is written, so a failed write leaves the caller's
// receipt as it was. The lambda holds `receipt` by reference.
std::function<void(const BrowserReceipt& record)> MacRuntime::browserRecordSaver(MacReceipt& receipt) const {
    return [this, &receipt](const BrowserReceipt& record) {
        MacReceipt changed = receipt;
        changed.browser = record;
        writeReceipt(changed);
        receipt = std::move(changed);
    };
}

// The value true applies only to a fresh receipt. An existing receipt keeps its own serviceOwned.
void MacRuntime::recordOwnedConfiguration(BytesView config) const {
    MacReceipt receipt = receiptOrFresh(true);
    receipt.configurationHash = sha256Hex(config);
    writeReceipt(receipt);
}

void MacRuntime::recordRoutingFindings() const {
    // The receipt goes through receiptToInstallOver, so a finished uninstall's flags are dropped
    // before the findings are stored.
    MacReceipt receipt = receiptToInstallOver(readReceipt());
    receipt.routingFindings = proxyProbe_.activeProxies();
    writeReceipt(receipt);
}

std::optional<StoredAccess> MacRuntime::activeAccess() const {
    const auto bytes = credentials.read(CredentialStore::activeAccount);
    if (!bytes) {
        return std::nullopt;
    }
    return decodedRecord(*bytes);
}

// The checks run in order: the journal of a change in progress, then the receipt's hash, then a
// bare "config.json".
void MacRuntime::verifyOwnership() const {
    const auto receipt = readReceipt();
    const auto config = files.read(configurationFile);
    const auto journal = NativeJournalStore(files).load();

    // The configuration is accepted when it equals any configuration derived from the journal's
    // previous record or its candidate.
    if (journal) {
        std::vector<Bytes> records;
        if (journal->previous) {
            records.push_back(*journal->previous);
        }
        records.push_back(journal->candidate);
        const auto configurations = StoredAccess::configurations(records);
        if (config && std::find(configurations.begin(), configurations.end(), *config) != configurations.end()) {
            return;
        }
        // A change that started from nothing, or a restore to nothing, may
        // have no "config.json" yet or any more.
        using Phase = ConfigurationJournal::Phase;
        // For example, a first activation with no previous record and no "config.json" yet, in the
        // activating phase, is accepted.
        if (!config && !journal->previous &&
            (journal->phase == Phase::activating || journal->phase == Phase::restoring)) {
            return;
        }
    }

    // Once a hash is recorded, a missing "config.json" is refused just like one that no longer
    // matches.
    if (receipt && receipt->configurationHash) {
        if (config && sha256Hex(*config) == *receipt->configurationHash) {
            return;
        }
        throw UserFacingError("配置已被其他程序修改；未停止服务或覆盖文件，请检查恢复记录。");
    }
    // With no hash and no "config.json", the method returns because there is nothing to claim.
    if (config) {
        throw UserFacingError("发现无本人安装记录的配置，不接管。");
    }
}

}  // namespace talvo
