// The app model's start-up, state read, summaries and setup step.
#include "TalvoMac/app/AppModel.hpp"

#include <stdexcept>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>

#include "TalvoMac/app/AppFunctions.hpp"
#include "TalvoMac/app/QtText.hpp"
#include "TalvoMac/app/RoutingRemoval.hpp"
#include "TalvoMac/base/UserFacingError.hpp"
#include "TalvoMac/routing/LoadSoftwareRules.hpp"
#include "TalvoMac/runtime/CredentialStore.hpp"
#include "TalvoMac/runtime/NativeJournalStore.hpp"
#include "TalvoMac/runtime/StoredAccess.hpp"
#include "core/AccessCode.hpp"
#include "core/OperationGate.hpp"
#include "platform/qt/DesktopWorkspace.hpp"

namespace talvo {
namespace {

const QString initialMessage = QStringLiteral("输入服务方提供的连接码和 IP 码，按提示完成连接。");

}  // namespace

// The root is whatever PrivateFiles::userRoot returns; the constructor's default `files` argument
// is built from this path.
std::filesystem::path AppModel::defaultFilesRoot() {
    return PrivateFiles::userRoot();
}

// Reads the item under CredentialStore::activeAccount. As the default ReadCredentials it runs on
// the worker, because a keychain read may put up a system prompt.
std::optional<Bytes> AppModel::readStoredAccess() {
    return CredentialStore().read(CredentialStore::activeAccount);
}

// Shared by the constructor and updateSummaries, so the routing scope line is set back to this
// text on every summary pass.
QString AppModel::routingScopeText() {
    return QStringLiteral(
        "软件选择会保留，之后可从普通图标打开。适用于遵循系统 HTTP/HTTPS "
        "代理的软件；自行直连、UDP 或共用系统网络进程的请求不在此范围。");
}

// A collaborator left empty is replaced by the app's own: the runtime on `files`, local running
// applications, the system clock, the desktop workspace, the file application directory, "/" as
// the root, the system routing removal and QCoreApplication::quit. Fields start in declaration
// order, so `worker_` is built after every field it may reach.
AppModel::AppModel(PrivateFiles files, ReadCredentials readCredentials, Collaborators collaborators, QObject* parent)
    : QObject(parent),
      runtime_(collaborators.runtime ? std::move(collaborators.runtime) : MacRuntime::forSystem(files)),
      readCredentials_(std::move(readCredentials)),
      runningApplications_(collaborators.runningApplications ? std::move(collaborators.runningApplications)
                                                             : std::make_shared<LocalRunningApplications>()),
      clock_(collaborators.clock ? std::move(collaborators.clock)
                                 : std::function([] { return std::chrono::system_clock::now(); })),
      workspace_(collaborators.workspace ? std::move(collaborators.workspace) : desktopWorkspace()),
      applications_(collaborators.applications ? std::move(collaborators.applications)
                                               : std::make_shared<FileApplicationDirectory>()),
      chooser_(std::move(collaborators.chooser)),
      fileSystemRoot_(collaborators.fileSystemRoot.empty() ? std::filesystem::path("/")
                                                           : std::move(collaborators.fileSystemRoot)),
      removeRouting_(collaborators.removeRouting ? std::move(collaborators.removeRouting) : systemRoutingRemoval()),
      quit_(collaborators.quit ? std::move(collaborators.quit) : std::function([] { QCoreApplication::quit(); })),
      worker_(std::make_unique<OperationWorker>(this)) {
    // Every published field gets its starting value through its setter, so each change signal has
    // fired once with that value. menuAtLogin is set false below and then overwritten by the live
    // login item status.
    setNodeCode(QString());
    setUserCode(QString());
    setReplacementCode(QString());
    setMessage(QStringLiteral("输入服务方提供的连接码和 IP 码，按提示完成连接。"));
    setPhase(QStringLiteral("等待输入"));
    setBusy(false);
    setInstalled(false);
    setNeedsApproval(false);
    setNeedsRecovery(false);
    setStateReadFailed(false);
    setReadingSettings(false);
    setNeedsUninstall(false);
    setUninstalled(false);
    setProfileUUID(std::nullopt);
    setExpectedExitIP(std::nullopt);
    setConnectionConsent(false);
    setBrowserConsent(false);
    setBrowserPagesChecked(false);
    setBrowserVerified(false);
    setShowUninstall(false);
    setNetworkSummary(QStringLiteral("尚未执行本次网络自测。"));
    setReadOnlyOperation(false);
    setMenuAtLogin(false);
    setStartMenuAfterInstall(true);
    setMenuLoginSummary(QStringLiteral("正在读取登录项状态"));
    setBrowserConfigurationSummary(QStringLiteral("尚未准备浏览器配置"));
    setBrowserSettingsApplied(false);
    setSoftwareSettingsApplied(false);
    setApplicationConsent(false);
    setRoutingScopeSummary(routingScopeText());
    setApplicationSummary(QStringLiteral("软件连接尚未启用。"));
    setApplicationChoices(ApplicationChoices());
    // Asks the service manager now. The unknown status from loginItemStatus is neither enabled nor
    // awaiting approval, so the switch starts off.
    setMenuAtLogin(loginItemRegistered(loginItemStatus()));

    try {
        // Without the lock `lock_` stays null. That keeps canReload, and with it
        // canStartOperation, false for the model's whole life.
        lock_ = std::make_unique<InstanceLock>(files);
    } catch (...) {
        // Another copy holds the lock: this one stays inert for good and
        // only brings that copy forward.
        setMessage(q(userFacingMessage(std::current_exception())));
        runningApplications_->activateOthers(appBundleIdentifier);
        return;
    }
    // Built only once the lock is held. It takes the injected transaction runtime or else
    // `runtime_` itself, a journal store over the runtime's files (the journal loadJournalState
    // checks), and a fresh OperationGate.
    transaction_ = std::make_unique<ConfigurationTransaction>(
        collaborators.transactionRuntime ? std::move(collaborators.transactionRuntime)
                                         : std::shared_ptr<ConfigurationRuntime>(runtime_),
        std::make_shared<NativeJournalStore>(runtime_->files), std::make_shared<OperationGate>());
    // The first state read. It proceeds because the lock is held and busy, reading and uninstalled
    // are all still false.
    refresh();
}

AppModel::~AppModel() {
    // Closed in place, not reset: a job still running posts and hops through
    // `worker_` until the join, and resetting would null it first.
    worker_->close();
    // The runtime is shared with whoever supplied it, so its progress handler is cleared rather
    // than left pointing at a destroyed model.
    runtime_->setProgressHandler(nullptr);
}

// Each setter below stores the value and emits its change signal unconditionally, even when the
// value did not change.
void AppModel::setNodeCode(QString value) {
    nodeCode_ = std::move(value);
    emit nodeCodeChanged();
}

void AppModel::setUserCode(QString value) {
    userCode_ = std::move(value);
    emit userCodeChanged();
}

void AppModel::setReplacementCode(QString value) {
    replacementCode_ = std::move(value);
    emit replacementCodeChanged();
}

void AppModel::setMessage(QString value) {
    message_ = std::move(value);
    emit messageChanged();
}

void AppModel::setPhase(QString value) {
    phase_ = std::move(value);
    emit phaseChanged();
}

void AppModel::setBusy(bool value) {
    busy_ = std::move(value);
    emit busyChanged();
}

void AppModel::setInstalled(bool value) {
    installed_ = std::move(value);
    emit installedChanged();
}

void AppModel::setNeedsApproval(bool value) {
    needsApproval_ = std::move(value);
    emit needsApprovalChanged();
}

void AppModel::setNeedsRecovery(bool value) {
    needsRecovery_ = std::move(value);
    emit needsRecoveryChanged();
}

void AppModel::setStateReadFailed(bool value) {
    stateReadFailed_ = std::move(value);
    emit stateReadFailedChanged();
}

void AppModel::setReadingSettings(bool value) {
    readingSettings_ = std::move(value);
    emit readingSettingsChanged();
}

void AppModel::setNeedsUninstall(bool value) {
    needsUninstall_ = std::move(value);
    emit needsUninstallChanged();
}

void AppModel::setUninstalled(bool value) {
    uninstalled_ = std::move(value);
    emit uninstalledChanged();
}

void AppModel::setProfileUUID(OptionalText value) {
    profileUUID_ = std::move(value);
    emit profileUUIDChanged();
}

void AppModel::setExpectedExitIP(OptionalText value) {
    expectedExitIP_ = std::move(value);
    emit expectedExitIPChanged();
}

void AppModel::setConnectionConsent(bool value) {
    connectionConsent_ = std::move(value);
    emit connectionConsentChanged();
}

void AppModel::setBrowserConsent(bool value) {
    browserConsent_ = std::move(value);
    emit browserConsentChanged();
}

void AppModel::setBrowserPagesChecked(bool value) {
    browserPagesChecked_ = std::move(value);
    emit browserPagesCheckedChanged();
}

void AppModel::setBrowserVerified(bool value) {
    browserVerified_ = std::move(value);
    emit browserVerifiedChanged();
}

void AppModel::setShowUninstall(bool value) {
    showUninstall_ = std::move(value);
    emit showUninstallChanged();
}

void AppModel::setNetworkSummary(QString value) {
    networkSummary_ = std::move(value);
    emit networkSummaryChanged();
}

void AppModel::setReadOnlyOperation(bool value) {
    readOnlyOperation_ = std::move(value);
    emit readOnlyOperationChanged();
}

void AppModel::setMenuAtLogin(bool value) {
    menuAtLogin_ = std::move(value);
    emit menuAtLoginChanged();
}

void AppModel::setStartMenuAfterInstall(bool value) {
    startMenuAfterInstall_ = std::move(value);
    emit startMenuAfterInstallChanged();
}

void AppModel::setMenuLoginSummary(QString value) {
    menuLoginSummary_ = std::move(value);
    emit menuLoginSummaryChanged();
}

void AppModel::setBrowserConfigurationSummary(QString value) {
    browserConfigurationSummary_ = std::move(value);
    emit browserConfigurationSummaryChanged();
}

void AppModel::setBrowserSettingsApplied(bool value) {
    browserSettingsApplied_ = std::move(value);
    emit browserSettingsAppliedChanged();
}

void AppModel::setSoftwareSettingsApplied(bool value) {
    softwareSettingsApplied_ = std::move(value);
    emit softwareSettingsAppliedChanged();
}

void AppModel::setApplicationConsent(bool value) {
    applicationConsent_ = std::move(value);
    emit applicationConsentChanged();
}

void AppModel::setRoutingScopeSummary(QString value) {
    routingScopeSummary_ = std::move(value);
    emit routingScopeSummaryChanged();
}

void AppModel::setApplicationSummary(QString value) {
    applicationSummary_ = std::move(value);
    emit applicationSummaryChanged();
}

void AppModel::setApplicationChoices(ApplicationChoices value) {
    applicationChoices_ = std::move(value);
    emit applicationChoicesChanged();
}

// Asks for the main app's registration under an empty name. Any std::exception becomes a status
// outside the named cases, which updateSummaries shows as unknown.
ServiceStatus AppModel::loginItemStatus() const {
    try {
        return runtime_->system->registrationStatus(ServiceKind::mainApp, "");
    } catch (const std::exception&) {
        // Unknown: shown as such, never as registered.
        return static_cast<ServiceStatus>(-1);
    }
}

// Only the daemon's requiresApproval status counts. An exception from the system passes on to the
// caller; finishLoadState catches it.
bool AppModel::awaitsApproval() const {
    return runtime_->system->daemonApprovalStatus() == ServiceStatus::requiresApproval;
}

// False while the model is inert, during an operation or a state read, and after an uninstall. A
// failed read still allows a reload, so the user can retry.
bool AppModel::canReload() const noexcept {
    return lock_ && !busy_ && !readingSettings_ && !uninstalled_;
}

// Operations also need the last read to have succeeded, so none starts on a picture of the machine
// that could not be read.
bool AppModel::canStartOperation() const noexcept {
    return canReload() && !stateReadFailed_;
}

// --- State read -----------------------------------------------------------

void AppModel::refresh() {
    if (!canReload()) {
        return;
    }
    // Raised before anything is read, so a second refresh or an operation cannot start until
    // finishLoadState or stateReadFailedWith clears it.
    setReadingSettings(true);
    setStateReadFailed(false);
    setPhase(QStringLiteral("正在读取连接设置"));
    setMessage(QStringLiteral(
        "如果 macOS 询问钥匙串访问，请核对应用名 Talvo IP，在系统窗口中允许。关闭此窗口不会停止现有连接。"));
    // The summaries are recomputed synchronously on the GUI thread; only the receipt and keychain
    // part is deferred.
    updateSummaries();
    // Queued, so refresh returns and the event loop can draw the new phase and message before
    // loadState starts reading.
    QMetaObject::invokeMethod(this, [this] { loadState(); }, Qt::QueuedConnection);
}

void AppModel::loadState() {
    std::optional<MacReceipt> receipt;
    try {
        // A failed receipt read ends the state read with stateReadFailed; nothing after it is
        // tried.
        receipt = runtime_->readReceipt();
    } catch (...) {
        stateReadFailedWith(std::current_exception());
        return;
    }
    // A receipt removed by an uninstall, with nothing back and the app
    // installed again since, may stand for a finished uninstall; the
    // keychain read below decides.
    bool finishedUnlessItem = false;
    try {
        finishedUnlessItem = runtime_->finishedUninstall(receipt, false);
    } catch (...) {
        stateReadFailedWith(std::current_exception());
        return;
    }
    // An uninstall in progress that cannot count as finished needs no keychain read. The
    // installation reads as absent, and finishLoadState raises needsUninstall from the receipt.
    if (isUninstalling(receipt) && !finishedUnlessItem) {
        setInstalled(false);
        setExpectedExitIP(std::nullopt);
        finishLoadState(receipt);
        return;
    }
    // The keychain may ask the user: never on the GUI thread.
    worker_->start([this, receipt, finishedUnlessItem](std::stop_token) {
        std::optional<Bytes> item;
        std::exception_ptr failure;
        try {
            item = readCredentials_();
        } catch (...) {
            // The failure travels back as an exception_ptr, because a throw cannot cross from the
            // worker to the GUI thread.
            failure = std::current_exception();
        }
        // Everything needed afterwards is copied into the post. continueLoadState then runs on the
        // GUI thread, where the fields may be written.
        onModel([this, item, failure, receipt, finishedUnlessItem] {
            continueLoadState(item, failure, receipt, finishedUnlessItem);
        });
    });
}

void AppModel::continueLoadState(const std::optional<Bytes>& item, const std::exception_ptr& failure,
                                 const std::optional<MacReceipt>& receipt, bool finishedUnlessItem) {
    if (failure) {
        stateReadFailedWith(failure);
        return;
    }
    if (finishedUnlessItem) {
        // Finished: read as no installation at all. An item that came back
        // keeps the uninstall waiting, as any receipt that says uninstalling.
        setInstalled(false);
        setExpectedExitIP(std::nullopt);
        // With a returned item the receipt is kept, so needsUninstall turns true. Without one it
        // is dropped: needsUninstall is false and the model reads as a fresh machine.
        finishLoadState(item ? receipt : std::nullopt);
        return;
    }
    // No keychain item means not installed. The receipt still decides uninstall, approval and the
    // browser profile, and the journal decides recovery.
    if (!item) {
        setInstalled(false);
        setExpectedExitIP(std::nullopt);
        finishLoadState(receipt);
        return;
    }
    try {
        // A record that fails to decode, or codes that do not resolve, fail the whole read rather
        // than showing not installed.
        const StoredAccess access = decodedRecord(*item);
        setInstalled(true);
        // The expected exit IP is not stored. It is derived from the stored codes again at every
        // read.
        setExpectedExitIP(q(AccessCode::resolve(access.nodeCode, access.userCode).canonicalExpectedExitIp()));
    } catch (...) {
        stateReadFailedWith(std::current_exception());
        return;
    }
    finishLoadState(receipt);
}

void AppModel::finishLoadState(const std::optional<MacReceipt>& receipt) {
    try {
        // These reads may throw. Any failure marks the read failed before the verification flags
        // and the message are reset.
        setNeedsUninstall(isUninstalling(receipt));
        loadJournalState();
        // Approval is only asked about for a receipt whose service the app owns; without a receipt
        // it is false.
        setNeedsApproval(receipt && receipt->serviceOwned && awaitsApproval());
        setProfileUUID(receipt && receipt->browser ? OptionalText(q(receipt->browser->uuid)) : std::nullopt);
    } catch (...) {
        stateReadFailedWith(std::current_exception());
        return;
    }
    // Browser verification and the page check are cleared at every read, so the user confirms them
    // again.
    setBrowserVerified(false);
    setBrowserPagesChecked(false);
    setPhase(QStringLiteral("连接设置"));
    // The message follows this priority: unfinished uninstall, pending journal, installed,
    // awaiting approval, then the initial prompt. For example, an installed machine with a
    // leftover journal shows the recovery sentence.
    if (needsUninstall_) {
        setMessage(QStringLiteral("上次卸载尚未完成。请点击继续卸载 Talvo IP。"));
    } else if (needsRecovery_) {
        setMessage(QStringLiteral("上次操作尚未完成。请先点击恢复，不要重复安装或换码。"));
    } else if (installed_) {
        setMessage(QStringLiteral(
            "已读取原配置。请完成下方尚未设置的项目。开机或唤醒后，连接可能需要约 30 "
            "秒准备；使用专属出口前请检查连接，确认本次出口检查通过。等待时间因网络而异。"));
    } else if (needsApproval_) {
        setMessage(QStringLiteral("后台项等待用户批准，请打开系统设置。"));
    } else {
        setPhase(QStringLiteral("等待输入"));
        setMessage(initialMessage);
    }
    // Cleared last, which lets refresh and operations start again.
    setReadingSettings(false);
}

void AppModel::loadJournalState() {
    // Any stored journal means the last transaction did not finish, whatever it holds.
    setNeedsRecovery(NativeJournalStore(runtime_->files).load().has_value());
}

// Leaves installed and the other flags as they were; only the failure flag, phase, message and
// reading flag change.
void AppModel::stateReadFailedWith(const std::exception_ptr& error) {
    setStateReadFailed(true);
    setPhase(QStringLiteral("读取连接设置"));
    setMessage(q(userFacingMessage(error)));
    setReadingSettings(false);
}

// --- Summaries and the setup step -----------------------------------------

void AppModel::updateSummaries() {
    // The applied flags and the choices are cleared first, so a source that fails below leaves
    // them false and empty rather than stale.
    setRoutingScopeSummary(routingScopeText());
    setBrowserSettingsApplied(false);
    setSoftwareSettingsApplied(false);
    setApplicationChoices({});

    const PrivateFiles& files = runtime_->files;
    try {
        const SoftwareRules rules = loadSoftwareRules(files);
        ApplicationChoices choices;
        // A path in both lists ends false, because dedicated is written second. For example,
        // direct {"/A.app"} and dedicated {"/A.app", "/B.app"} give {A: false, B: false}.
        for (const std::string& path : rules.direct()) {
            choices[q(path)] = true;
        }
        for (const std::string& path : rules.dedicated()) {
            choices[q(path)] = false;
        }
        setApplicationChoices(choices);
        const std::optional<Bytes> config = files.read(MacRuntime::configurationFile);
        // Applied needs both the system proxy and a configuration that passes usesSoftwareChoices
        // with true. A file failing that but passing with false gets the update sentence instead.
        const bool current = config && runtime_->usesSoftwareChoices(*config, true);
        const bool applied = runtime_->system->softwareProxyApplied(files);
        setSoftwareSettingsApplied(applied && current);
        if (softwareSettingsApplied_) {
            // The count is the map's size, so a path in both rule lists counts once.
            setApplicationSummary(q("软件设置已应用，已保存 " + std::to_string(applicationChoices_.size()) +
                                    " 个软件选择。实际连接请在软件中确认。"));
        } else if (!current && config && runtime_->usesSoftwareChoices(*config, false)) {
            setApplicationSummary(
                QStringLiteral("软件连接可更新，原两码和已保存的软件选择会保留。点击“同意并启用软件连接”继续。"));
        } else {
            setApplicationSummary(QStringLiteral("请启用软件连接；原有软件选择会保留。"));
        }
    } catch (...) {
        // A failure here replaces only the software summary; the menu and browser parts still run.
        setApplicationSummary(q(userFacingMessage(std::current_exception())));
    }

    // One status read drives both the switch and the summary line, so the two agree.
    const ServiceStatus status = loginItemStatus();
    setMenuAtLogin(loginItemRegistered(status));
    switch (status) {
        case ServiceStatus::notRegistered:
            setMenuLoginSummary(QStringLiteral("未启用：下次登录不会自动显示 T 菜单"));
            break;
        case ServiceStatus::enabled:
            setMenuLoginSummary(QStringLiteral("已启用：登录后显示 T 菜单"));
            break;
        case ServiceStatus::requiresApproval:
            setMenuLoginSummary(QStringLiteral("等待系统批准：请打开登录项设置允许 Talvo IP"));
            break;
        case ServiceStatus::notFound:
            setMenuLoginSummary(QStringLiteral("登录启动待确认：请尝试开启，或在系统设置核对"));
            break;
        // Reached by the unknown status from loginItemStatus and by any status not named above.
        default:
            setMenuLoginSummary(QStringLiteral("登录项状态未知，请在系统设置核对"));
            break;
    }

    try {
        const std::optional<MacReceipt> receipt = runtime_->readReceipt();
        // No receipt, or a receipt without a browser part, means nothing was configured; only
        // otherwise are the browsers checked.
        if (!receipt || !receipt->browser) {
            setBrowserConfigurationSummary(QStringLiteral("浏览器尚未配置，请点击下方按钮。"));
        } else {
            // Throws when the browsers do not carry the receipt's configuration. The catch then
            // shows that sentence, and browserSettingsApplied stays false from the reset above.
            runtime_->system->verifyBrowsersApplied(*receipt->browser, files);
            setBrowserSettingsApplied(true);
            setBrowserConfigurationSummary(
                QStringLiteral("已检测到 Chrome 与 Edge 配置，请重新打开浏览器并检查网页出口。"));
        }
    } catch (...) {
        setBrowserConfigurationSummary(q(userFacingMessage(std::current_exception())));
        setBrowserVerified(false);
        setBrowserPagesChecked(false);
    }
}

// Worked cases: not installed with no approval pending gives 0. Installed but the daemon property
// list is missing gives 1. Daemon ready with browsers applied but software not gives 3.
int AppModel::setupStep() const {
    const bool daemonReady = runtime_->system->daemonPropertyListExists() && !awaitsApproval();
    if (!installed_ || needsApproval_ || !daemonReady) {
        return installed_ || needsApproval_ ? 1 : 0;
    }
    if (!browserSettingsApplied_) {
        return 2;
    }
    if (!softwareSettingsApplied_) {
        return 3;
    }
    // Gives 4 while the login item awaits the user's approval, and 5 for every other status,
    // including notRegistered.
    return loginItemStatus() == ServiceStatus::requiresApproval ? 4 : 5;
}

}  // namespace talvo
