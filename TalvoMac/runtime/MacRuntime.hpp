#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "TalvoMac/base/PrivateFiles.hpp"
#include "TalvoMac/routing/BrowserReceipt.hpp"
#include "TalvoMac/routing/SystemProxyProbe.hpp"
#include "TalvoMac/runtime/CancelledNativeActivation.hpp"
#include "TalvoMac/runtime/CredentialStore.hpp"
#include "TalvoMac/runtime/MacReceipt.hpp"
#include "TalvoMac/runtime/MacSystem.hpp"
#include "TalvoMac/runtime/StoredAccess.hpp"
#include "core/ConfigurationRuntime.hpp"
#include "core/NetworkReadiness.hpp"
#include "platform/SystemPaths.hpp"

namespace talvo {

// The one object through which the desktop app changes the connection
// service, and its implementation of the configuration transaction's
// runtime. It owns the handles on the user's private data directory, the
// app's keychain items and the machine (MacSystem), and carries what spans
// the steps of one change: the window's progress callback, the failure
// detail, the last exit-address report and the memory of a cancelled
// restart. One lives for the window's model or for one support command.
//
// Operations block and belong on a worker thread; the callers run one at a
// time. The four state fields are guarded by one mutex all the same, because
// a rollback goes on after the user's operation ended while the model
// clears the progress callback and the detail from its own thread.
class MacRuntime : public ConfigurationRuntime {
public:
    static constexpr std::string_view receiptFile = paths::privateReceiptFile;
    static constexpr std::string_view configurationFile = paths::privateConfigurationFile;
    // The launchd target of the connection daemon.
    static constexpr std::string_view connectionTarget = "system/com.talvo.ip.connection";

    // Step labels of the failure detail.
    static constexpr std::string_view checkLabel = "检查配置";
    static constexpr std::string_view applyLabel = "更新连接配置";
    static constexpr std::string_view connectionLabel = "检查连接";
    static constexpr std::string_view restoreLabel = "恢复原配置";

    using ProgressHandler = std::function<void(const std::string&)>;

    // Touches no file, keychain item or process. Without a machine, the one
    // the app runs on.
    MacRuntime(PrivateFiles files, SystemProxyProbe proxyProbe, CredentialStore credentials = CredentialStore(),
               std::shared_ptr<MacSystem> system = nullptr);

    // The runtime of the machine the app runs on, over `files`, its proxy
    // probe reading the system's stored proxy settings.
    static std::shared_ptr<MacRuntime> forSystem(const PrivateFiles& files);

    MacRuntime(const MacRuntime&) = delete;
    MacRuntime& operator=(const MacRuntime&) = delete;

    const PrivateFiles files;
    const CredentialStore credentials;
    const std::shared_ptr<MacSystem> system;

    // --- State of the running change -----------------------------------

    // Receives the progress line of the running step, on the step's thread.
    void setProgressHandler(ProgressHandler handler);
    void reportProgress(const std::string& line) const;

    // The self-test's progress line for the readiness wait:
    // "网络自测 · 等待就绪 <seconds>/45 秒 · 不重启服务", to the progress
    // handler when one is set.
    void selfTestProgress(std::int64_t seconds) const;

    // What failed, step by step: "<label>：<text>" items joined by " · ".
    std::optional<std::string> failureDetail() const;
    void clearFailureDetail();

    // The outcome of the last exit-address check; none while one runs or
    // when its wait failed.
    std::optional<NetworkReadinessReport> lastNetworkReport() const;
    // Forgets it, so a check that ends before its wait reports nothing old.
    void clearLastNetworkReport();

    // The memory of an apply whose restart was cancelled at the prompt;
    // lives until the next restore or apply.
    std::optional<CancelledNativeActivation> cancelledActivation() const;

    // Runs one step of a change. A failure adds "<label>：<failureText>" to
    // the failure detail and passes on unchanged; a cancelled task adds
    // nothing.
    void runStep(std::string_view label, const std::function<void()>& operation);

    // The text the failure detail records for an error: the sentence of a
    // UserFacingError, AccessCodeException or LifecycleFailure; for a
    // service-management error its code in a fixed sentence; otherwise a
    // fixed sentence. A system's own text is never shown.
    static std::string failureText(const std::exception_ptr& error);

    // Whether a proxy-core configuration routes by the user's software
    // choices: its rule sets name "software-rules.json" in this directory
    // (and, with `requireFindProcess`, it turns process lookup on). Never
    // fails.
    bool usesSoftwareChoices(BytesView configuration, bool requireFindProcess) const;

    // The path the software-choices configuration names.
    std::string softwareRulesPath() const;

    // --- The configuration transaction's runtime ------------------------

    std::optional<Bytes> activeConfiguration() override;
    void check(const Bytes& candidate, std::stop_token stop) override;
    void apply(const Bytes& candidate, std::stop_token stop) override;
    // Also the support command's and the app's own connection check, with
    // the committed record.
    void checkConnection(const Bytes& record, std::stop_token stop) override;
    void commit(const Bytes& candidate) override;
    void restore(const std::optional<Bytes>& previous, std::stop_token stop) override;

    // --- Admission and the background -----------------------------------

    // The install flow's checks: location, installation, owner, browsers,
    // port 7890, device management, proxy core. Writes only the receipt's
    // routing findings.
    void admissionPreflight(std::stop_token stop);

    // Takes ownership of the background in the receipt and starts the daemon
    // when it is not registered yet. False while the daemon awaits the
    // user's approval.
    bool installBackground(std::stop_token stop);

    // Removes the registrations of earlier versions that this installation's
    // receipt owns.
    void retireRegistrations(std::stop_token stop);

    // Restarts the daemon of a complete, owned installation. False while the
    // daemon awaits the user's approval.
    bool restoreBackground(std::stop_token stop);

    // --- Software connection and browser profile ---------------------------

    // Switches the software connection on: the committed configuration
    // becomes its software-choices form (through a transaction of its own,
    // reached by `stop`), then the system proxy settings point at the
    // software inbound 127.0.0.1:7891. Refused while an uninstall is under
    // way, and before any file is written when the installation, its
    // committed access or its running connection is not in order.
    void enableSoftwareConnection(std::stop_token stop);

    // Stores one application's choice (true: local network, false: the
    // dedicated exit, none: automatic) in "software-rules.json", the only
    // file it may change; a choice the rules already hold writes nothing.
    void saveSoftwareChoices(const std::string& bundlePath, std::optional<bool> direct);

    // Replaces "software-rules.json" with `updated` only while it still holds
    // exactly `original`; otherwise UserFacingError
    // "软件选择已被其他程序更改，请刷新后重试。" and nothing is written.
    void replaceSoftwareRules(const Bytes& original, const Bytes& updated) const;

    // Prepares the browser configuration profile of a complete installation
    // whose build allows it; returns the record in force. The first
    // preparation checks the browsers' policies; a later one reads none.
    BrowserReceipt prepareBrowser();

    // --- Uninstall ----------------------------------------------------------

    // Removes the connection service and the private state of this
    // installation once everything to remove is shown to be its own and the
    // browsers are back to their own policies. The receipt carries the
    // removal across failures: a repeat completes an unfinished one, and
    // after a complete one succeeds while nothing has come back. Nothing is
    // undone after a failure.
    void uninstall(std::stop_token stop);

    // Whether the receipt says uninstalling and removed: the state a
    // complete removal writes last.
    static bool removedByUninstall(const std::optional<MacReceipt>& receipt);

    // The repeat check of a complete removal: no item "active" (asked only
    // with `askKeychain`), no "config.json", no journal and no daemon
    // property list, asked in that order.
    bool nothingReappeared(bool askKeychain) const;

    // Whether `receipt` stands for a finished uninstall over which the app
    // was installed again: removed by one, with nothing back since (the
    // keychain asked only with `askKeychain`), and the running app's bundle
    // put in place after "receipt.json" last changed (its main executable's
    // change time later than the receipt's, both to the nanosecond). The
    // same bundle, one that cannot be read, or an equal time is the app a
    // failed "remove-app" left: its uninstall is to be continued. A first
    // installation may start over a finished one and carries its receipt on
    // (receiptToInstallOver).
    bool finishedUninstall(const std::optional<MacReceipt>& receipt, bool askKeychain) const;

    // The receipt an installation goes on from: `stored`; a fresh one
    // (schema 1, not owned, every optional field absent) when there is none;
    // a finished uninstall's with `uninstalling` and `componentsRemoved`
    // absent and every other field kept.
    MacReceipt receiptToInstallOver(const std::optional<MacReceipt>& stored) const;

    // --- Receipt and ownership --------------------------------------------

    // The receipt, or none without a file. The file's errors pass on; one
    // that does not decode or has a schema other than 1: UserFacingError
    // "安装记录版本不符或损坏；不接管未知安装。".
    std::optional<MacReceipt> readReceipt() const;

    // The receipt, or a fresh one (schema 1, every optional field absent)
    // whose serviceOwned is as given.
    MacReceipt receiptOrFresh(bool serviceOwned) const;

    // Writes "receipt.json"; the previous file stays when this fails.
    void writeReceipt(const MacReceipt& receipt) const;

    // What the browser profile's preparation saves its record with: writes
    // `receipt` with the record as its browser member; `receipt` changes
    // only once the save succeeded. It refers to `receipt`, which must
    // outlive it.
    std::function<void(const BrowserReceipt& record)> browserRecordSaver(MacReceipt& receipt) const;

    // Stores the proxies active now as the receipt's routing findings,
    // in the receipt an installation goes on from (receiptToInstallOver).
    void recordRoutingFindings() const;

    // The committed access record of the keychain item "active", or none.
    // The keychain's errors pass on; a record that does not decode:
    // UserFacingError "受保护的安装凭据无法读取。".
    std::optional<StoredAccess> activeAccess() const;

    // The ownership guard every change runs first: returns only when
    // "config.json" is this app's own (it equals a configuration of the
    // journal in progress, or its hash is the receipt's), or is absent where
    // the recorded state allows it. Only reads. Refusals are UserFacingError:
    // "配置已被其他程序修改；未停止服务或覆盖文件，请检查恢复记录。" when the
    // receipt's hash does not match, "发现无本人安装记录的配置，不接管。" for a
    // configuration without any record of this app.
    void verifyOwnership() const;

    // Returns when the process's user installed the system. Whatever is wrong
    // with the owner record, the user learns only that this is not the
    // installing account: UserFacingError
    // "请使用安装 Talvo IP 时的 Mac 账号。若尚未完成安装，请先运行安装包。".
    void assertInstallingUser() const;

private:
    void appendFailure(const std::string& item);
    void setFailureDetail(std::optional<std::string> detail);
    void setLastNetworkReport(std::optional<NetworkReadinessReport> report);
    void setCancelledActivation(std::optional<CancelledNativeActivation> activation);

    std::optional<std::string> connectionListener(int port, std::stop_token stop) const;
    bool awaitsApproval() const;
    void checkConnectionBody(const Bytes& record, std::stop_token stop);
    void restoreBody(const std::optional<Bytes>& previous, std::stop_token stop);
    // Records in the receipt that the service is owned and runs `config`.
    void recordOwnedConfiguration(BytesView config) const;

    const SystemProxyProbe proxyProbe_;

    mutable std::mutex stateMutex_;
    ProgressHandler onProgress_;
    std::optional<std::string> failureDetail_;
    std::optional<NetworkReadinessReport> lastNetworkReport_;
    std::optional<CancelledNativeActivation> cancelledActivation_;
};

}  // namespace talvo
