#include "TalvoMac/runtime/MacRuntime.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "TalvoMac/runtime/NativeJournalStore.hpp"
#include "TalvoMac/runtime/UserFacingError.hpp"
#include "core/Sha256.hpp"

namespace talvo {
namespace {

constexpr const char* unreadableAccessSentence = "受保护的安装凭据无法读取。";

}  // namespace

MacRuntime::MacRuntime(PrivateFiles files, SystemProxyProbe proxyProbe, CredentialStore credentials, CoreBinary core,
                       NativeBackground service, ListenerChecks listeners)
    : files(std::move(files)),
      credentials(std::move(credentials)),
      core(std::move(core)),
      service(std::move(service)),
      listeners(std::move(listeners)),
      proxyProbe_(std::move(proxyProbe)) {}

void MacRuntime::selfTestProgress(std::int64_t seconds) const {
    if (onProgress) {
        onProgress("网络自测 · 等待就绪 " + std::to_string(seconds) + "/45 秒 · 不重启服务");
    }
}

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

void MacRuntime::writeReceipt(const MacReceipt& receipt) const { files.write(receipt.encoded(), receiptFile); }

void MacRuntime::recordRoutingFindings() const {
    MacReceipt receipt = readReceipt().value_or(MacReceipt{});
    receipt.routingFindings = proxyProbe_.activeProxies();
    writeReceipt(receipt);
}

std::optional<StoredAccess> MacRuntime::activeAccess() const {
    const auto bytes = credentials.read(CredentialStore::activeAccount);
    if (!bytes) {
        return std::nullopt;
    }
    try {
        return StoredAccess::decoded(*bytes);
    } catch (const std::invalid_argument&) {
        throw UserFacingError(unreadableAccessSentence);
    }
}

void MacRuntime::verifyOwnership() const {
    const auto receipt = readReceipt();
    const auto config = files.read(configurationFile);
    const auto journal = NativeJournalStore(files).load();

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
        if (!config && !journal->previous &&
            (journal->phase == Phase::activating || journal->phase == Phase::restoring)) {
            return;
        }
    }

    if (receipt && receipt->configurationHash) {
        if (config && sha256Hex(*config) == *receipt->configurationHash) {
            return;
        }
        throw UserFacingError("配置已被其他程序修改；未停止服务或覆盖文件，请检查恢复记录。");
    }
    if (config) {
        throw UserFacingError("发现无本人安装记录的配置，不接管。");
    }
}

}  // namespace talvo
