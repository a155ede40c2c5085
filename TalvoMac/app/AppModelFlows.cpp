// The connection flows: first installation, replacement of the IP code,
// recovery, the connection check and the resumption of the background.
// Each is the work of one operation: it runs on the worker, sets the model's
// fields through posts and reads them part-way through hops.
#include <utility>

#include <QDateTime>
#include <QLocale>

#include "TalvoMac/app/AppFunctions.hpp"
#include "TalvoMac/app/AppModel.hpp"
#include "TalvoMac/app/QtText.hpp"
#include "TalvoMac/base/UserFacingError.hpp"
#include "TalvoMac/runtime/NativeJournalStore.hpp"
#include "TalvoMac/runtime/ProfileChecks.hpp"
#include "TalvoMac/runtime/StoredAccess.hpp"
#include "core/AccessCode.hpp"

namespace talvo {
namespace {

AccessProfile checkedProfile(const std::string& nodeCode, const std::string& userCode) {
    AccessProfile profile = AccessCode::resolve(nodeCode, userCode);
    rejectDemonstrationProfile(profile);
    validateProfileCertificates(profile);
    return profile;
}

// The platform's short date and a time with seconds, in the user's locale.
QString stampText(const QDateTime& when) {
    const QLocale locale;
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    if (!timeFormat.contains(QLatin1String("s"))) {
        const qsizetype minutes = timeFormat.indexOf(QLatin1String("mm"));
        if (minutes >= 0) {
            timeFormat.insert(minutes + 2, QLatin1String(":ss"));
        }
    }
    return locale.toString(when.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
           locale.toString(when.time(), timeFormat);
}

}  // namespace

// The flow waits for the user's approval: the approval resume takes it up
// when the app becomes active again.
void AppModel::awaitApproval(ApprovalRequest request, const QString& message) {
    onModel([this, request, message] {
        pendingApprovalRequest_ = request;
        setNeedsApproval(true);
        setMessage(message);
    });
    runtime_->system->openSystemSettingsLoginItems();
}

// --- First installation ---------------------------------------------------

void AppModel::install() {
    // The codes are copied into std::string on the calling thread and captured by value, so the
    // worker never reads nodeCode_ or userCode_ while the user may still be editing them.
    const std::string nodeCode = nodeCode_.toStdString();
    const std::string userCode = userCode_.toStdString();
    // The false marks a changing operation: run shows the title as the first phase and uses it
    // again to name the phase of a failure.
    run("建立连接", false,
        [this, nodeCode, userCode](std::stop_token stop) { installWork(nodeCode, userCode, std::move(stop)); });
}

void AppModel::installWork(const std::string& nodeCode, const std::string& userCode, std::stop_token stop) {
    // Consent is read through a hop to the model, and the flow refuses before any code is
    // resolved.
    if (!fromModel([this] { return connectionConsent_; })) {
        throw UserFacingError("请先同意在这台 Mac 使用本人两码并检查连接。");
    }
    // The codes are resolved and checked before any state is read, so bad codes fail before the
    // receipt, keychain or journal is looked at.
    const AccessProfile profile = checkedProfile(nodeCode, userCode);
    // A finished uninstall whose receipt stayed (its last removal killed or
    // failed) under an app installed again is no installation: the new one
    // carries that receipt on.
    const std::optional<MacReceipt> receipt = runtime_->readReceipt();
    // Passing true here, where the reload passes false, lets this check decide whether a leftover
    // uninstall receipt stands for a finished uninstall that the new installation may carry on.
    if (isUninstalling(receipt) && !runtime_->finishedUninstall(receipt, true)) {
        throw UserFacingError("先继续完成卸载连接设置。");
    }
    // An active account already in the credential store means an existing installation, which only
    // the maintenance page may change.
    if (runtime_->credentials.read(CredentialStore::activeAccount)) {
        throw UserFacingError("已有安装，请使用维护页。");
    }
    // A journal that still loads marks an interrupted operation that recovery must settle first.
    if (NativeJournalStore(runtime_->files).load()) {
        throw UserFacingError("请先恢复上次未完成的操作。");
    }

    // Each phase is posted before its long step, so the progress line names the step that is
    // running.
    onModel([this] { setPhase(QStringLiteral("只读准入检查")); });
    runtime_->admissionPreflight(stop);
    onModel([this] { setPhase(QStringLiteral("请求系统后台权限")); });
    // When the background is not yet allowed, the flow returns without an error.
    // resumePendingApproval then calls install again once approval is no longer awaited, which
    // needs the codes still in their fields.
    if (!runtime_->installBackground(stop)) {
        awaitApproval(ApprovalRequest::install,
                      QStringLiteral("请在打开的系统设置中允许 Talvo IP，然后回到此窗口，将自动检查并继续。"));
        return;
    }
    // The request is cleared once the background is in place, so a later activation does not start
    // the install again.
    onModel([this] { pendingApprovalRequest_.reset(); });

    // A first installation stores a configuration with software routing off and no rule file.
    const Bytes config = profile.configurationData(false, std::nullopt);
    transaction_->replace(StoredAccess{nodeCode, userCode, config}.encoded(), stop);

    const std::string exit = profile.canonicalExpectedExitIp();
    std::string message = "本次出口检查通过：" + exit + "。下一步：打开浏览器授权。";
    // The login item is registered only after the transaction has stored the record. A failure
    // there is caught and only adds a note, so the flow still succeeds.
    if (fromModel([this] { return startMenuAfterInstall_; })) {
        try {
            registerMenuLoginItem(*runtime_->system);
        } catch (...) {
            // The connection is committed: the login item only adds a note.
            message += " 菜单登录启动未设置成功；连接配置已保留，请按下方登录项提示处理。";
        }
    }
    // The codes are cleared only on success. With empty fields, the install case of
    // resumePendingApproval can never restart this flow.
    onModel([this, exit, message] {
        setExpectedExitIP(q(exit));
        setNodeCode(QString());
        setUserCode(QString());
        setMessage(q(message));
        setPhase(QStringLiteral("步骤 1 完成 · 待配置浏览器"));
    });
}

// --- Replacement of the IP code -------------------------------------------

void AppModel::replaceUserCode(std::stop_token stop) {
    // One hop both resets the browser flags and reads needsRecovery_, so the flags are reset even
    // when the flow refuses.
    const bool recoveryPending = fromModel([this] {
        setBrowserVerified(false);
        setBrowserPagesChecked(false);
        return needsRecovery_;
    });
    if (recoveryPending) {
        throw UserFacingError("先恢复或完成原安装。");
    }
    // A stopped uninstall keeps the ownership and the hash; a new code
    // would restart a daemon whose launcher refuses to run.
    if (isUninstalling(runtime_->readReceipt())) {
        throw UserFacingError("先继续完成卸载连接设置。");
    }
    // Only the user code is replaced; the stored node code is reused with the new one.
    const std::optional<StoredAccess> stored = runtime_->activeAccess();
    if (!stored) {
        throw UserFacingError("先恢复或完成原安装。");
    }
    // The user and ownership checks come before the new code is read or anything is written.
    runtime_->assertInstallingUser();
    runtime_->verifyOwnership();

    const std::string replacementCode = fromModel([this] { return replacementCode_.toStdString(); });
    const AccessProfile profile = checkedProfile(stored->nodeCode, replacementCode);

    // The stored configuration's software routing goes on with the new code.
    bool softwareRouting = false;
    std::optional<std::string> ruleFile;
    // Stored software choices keep routing on and point it at the rules path. Otherwise the old
    // codes are rebuilt with routing on, and a byte-equal match with the stored configuration
    // shows routing was on before.
    if (runtime_->usesSoftwareChoices(stored->config, false)) {
        softwareRouting = true;
        ruleFile = runtime_->softwareRulesPath();
    } else {
        const AccessProfile old = AccessCode::resolve(stored->nodeCode, stored->userCode);
        softwareRouting = stored->config == old.configurationData(true, std::nullopt);
    }
    const Bytes config = profile.configurationData(softwareRouting, ruleFile);
    // The record keeps the node code and takes the replacement code, with the routing just
    // derived.
    transaction_->replace(StoredAccess{stored->nodeCode, replacementCode, config}.encoded(), stop);

    const std::string exit = profile.canonicalExpectedExitIp();
    // The replacement field is cleared and browser verification is reset, since the exit has
    // changed.
    onModel([this, exit] {
        setExpectedExitIP(q(exit));
        setReplacementCode(QString());
        setBrowserVerified(false);
        setMessage(q("新 IP 配置已保存，本次连接检查返回 " + exit + "。仍需分别验证 Chrome 页面与 Edge 本地网络。"));
        setPhase(QStringLiteral("IP 码已更换"));
    });
}

// --- Recovery -------------------------------------------------------------

void AppModel::recover(std::stop_token stop) {
    onModel([this] {
        setBrowserVerified(false);
        setBrowserPagesChecked(false);
    });
    // Recovery runs first, and the stored access is read only after it, so the expected exit
    // reflects what recovery left. With no access left, exit stays empty and the expected IP is
    // cleared.
    transaction_->recoverInterrupted(stop);
    const std::optional<StoredAccess> stored = runtime_->activeAccess();
    OptionalText exit;
    if (stored) {
        exit = q(AccessCode::resolve(stored->nodeCode, stored->userCode).canonicalExpectedExitIp());
    }
    onModel([this, exit] {
        setExpectedExitIP(exit);
        setMessage(QStringLiteral("恢复检查完成。请重新核对连接状态及两个浏览器真实页面。"));
        setPhase(QStringLiteral("恢复完成"));
    });
}

// --- Connection check -----------------------------------------------------

void AppModel::checkConnection(std::stop_token stop) {
    // The last report is cleared first, so a check that stops early makes recordNetworkSummary
    // show its fallback text instead of an older report.
    runtime_->clearLastNetworkReport();
    onModel([this] { setNetworkSummary(QStringLiteral("正在检测…")); });
    try {
        // The same stored bytes are both checked and decoded for the expected exit.
        const std::optional<Bytes> data = runtime_->credentials.read(CredentialStore::activeAccount);
        if (!data) {
            throw UserFacingError("尚未安装后台配置。");
        }
        onModel([this] {
            setBrowserVerified(false);
            setBrowserPagesChecked(false);
        });
        runtime_->assertInstallingUser();
        runtime_->verifyOwnership();
        runtime_->checkConnection(*data, stop);
        const StoredAccess access = decodedRecord(*data);
        const std::string ip = AccessCode::resolve(access.nodeCode, access.userCode).canonicalExpectedExitIp();

        // updateSummaries and both reads happen in one hop, so the applied flag and the summary
        // text come from the same refresh.
        const auto [applied, summary] = fromModel([this] {
            updateSummaries();
            return std::pair(softwareSettingsApplied_, applicationSummary_.toStdString());
        });
        // There are three outcomes: settings not applied ends with a note; applied with a verified
        // listener ends checked; applied without one throws.
        if (!applied) {
            onModel([this, ip, summary] {
                setPhase(QStringLiteral("出口正常 · 软件连接待设置"));
                setMessage(q("专属出口检查通过：" + ip + "。" + summary + " 请在软件连接步骤启用后再打开相关软件。"));
            });
        } else if (runtime_->system->verifiedListener(7891, MacRuntime::connectionTarget, 4.0, stop)) {
            onModel([this, ip] {
                setMessage(q("专属出口检查通过：" + ip + "。软件代理设置及本机服务已核对；登录和实际使用仍需在对应软件中确认。"));
                setPhase(QStringLiteral("出口与设置检查完成"));
            });
        } else {
            throw UserFacingError("专属出口检查通过，但软件连接服务尚未就绪。请点击恢复连接后重试。");
        }
    } catch (...) {
        // After the texts, before the runner shows the error.
        onModel([this] { recordNetworkSummary(); });
        // The summary is posted before the rethrow, so run's final post, queued behind it, shows
        // the error last.
        throw;
    }
    onModel([this] { recordNetworkSummary(); });
}

// This runs on the model side. It stamps the time from the injected clock_ and shows the report's
// summary, or a fallback line when no report was made.
void AppModel::recordNetworkSummary() {
    const QString stamp = stampText(QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count()));
    if (const std::optional<NetworkReadinessReport> report = runtime_->lastNetworkReport()) {
        setNetworkSummary(q(report->customerSummary(stamp.toStdString())));
    } else {
        setNetworkSummary(stamp + QStringLiteral(" · 本次检测未完成或被取消，原因见当前进度；未修改网络。"));
    }
}

// --- Resumption of the background -----------------------------------------

void AppModel::resumeBackground(std::stop_token stop) {
    // A refused restore waits for approval. The restore case of resumePendingApproval runs this
    // flow again once approval is no longer awaited, if installed_ is still set.
    if (!runtime_->restoreBackground(stop)) {
        awaitApproval(ApprovalRequest::restore,
                      QStringLiteral("请在系统设置中允许 Talvo IP 在后台运行，返回后将继续检查连接。"));
        return;
    }
    onModel([this] { pendingApprovalRequest_.reset(); });
    const std::optional<Bytes> data = runtime_->credentials.read(CredentialStore::activeAccount);
    if (!data) {
        throw UserFacingError("请先输入连接码和 IP 码。");
    }
    // The phase and message change only when the connection check returns.
    runtime_->checkConnection(*data, stop);
    onModel([this] {
        setMessage(QStringLiteral("连接已恢复，下次登录时会自动启动。"));
        setPhase(QStringLiteral("已连接"));
    });
}

}  // namespace talvo
