// The app model's operation runner, the reload after an operation, the
// approval resume and the cancel action.
#include <utility>

#include <QMetaObject>

#include "TalvoMac/app/AppFunctions.hpp"
#include "TalvoMac/app/AppModel.hpp"
#include "TalvoMac/app/QtText.hpp"
#include "TalvoMac/base/UserFacingError.hpp"
#include "core/AccessCodeError.hpp"
#include "core/Cancellation.hpp"
#include "core/LifecycleError.hpp"
#include "core/OperationGate.hpp"
#include "core/SystemRoutingError.hpp"

namespace talvo {
namespace {

// The message of a failed operation, after its phase.
std::string failureMessage(const std::exception_ptr& error, const std::string& phase, bool readOnly,
                           const std::optional<std::string>& detail) {
    const auto typed = [&](std::string_view text) { return phase + "：" + std::string(text); };
    try {
        std::rethrow_exception(error);
    } catch (const AccessCodeException& failure) {
        return typed(sentence(failure.error()));
    } catch (const UserFacingError& failure) {
        return typed(failure.message());
    } catch (const SystemRoutingException& failure) {
        return typed(sentence(failure.error()));
    } catch (const LifecycleFailure& failure) {
        const std::string text(sentence(failure.error()));
        if (!detail) {
            return text;
        }
        return detail->ends_with(text) ? *detail : *detail + " · " + text;
    } catch (const TaskCancelled&) {
        return readOnly ? "本次检测已取消，没有切换配置或重启服务。" : "操作已取消；如已开始切换，将按恢复记录还原。";
    } catch (...) {
        return phase + "：操作未完成，请联系服务方。";
    }
}

}  // namespace

void AppModel::run(const std::string& title, bool readOnly, Work work) {
    if (!canStartOperation()) {
        return;
    }
    const Uuid id = Uuid::random();
    operationID_ = id;
    // Called from any thread; only the operation still current moves the
    // phase line, so a late report of an ended one is dropped.
    runtime_->setProgressHandler([poster = worker_->poster(), this, id](const std::string& line) {
        poster.post([this, id, line] {
            if (busy_ && operationID_ == id) {
                setPhase(q(line));
            }
        });
    });
    setBusy(true);
    setReadOnlyOperation(readOnly);
    setPhase(q(title));
    setMessage(QString());
    runtime_->clearFailureDetail();
    operation_ = worker_->start([this, title, readOnly, work = std::move(work)](std::stop_token stop) {
        std::exception_ptr failure;
        try {
            work(stop);
        } catch (...) {
            failure = std::current_exception();
        }
        // Behind every post the work made, so its last texts land first.
        onModel([this, failure, title, readOnly] {
            if (failure) {
                reportFailure(failure, title, readOnly);
            }
            finishOperation();
        });
    });
}

void AppModel::reportFailure(const std::exception_ptr& error, const std::string& title, bool readOnly) {
    const std::string phase = failedPhase(title, error);
    setPhase(q(phase));
    setMessage(q(failureMessage(error, phase, readOnly, runtime_->failureDetail())));
}

void AppModel::finishOperation() {
    operationID_.reset();
    runtime_->setProgressHandler(nullptr);
    setBusy(false);
    operation_.reset();
    if (!uninstalled_) {
        reloadAfterOperation();
    }
    resumePendingApproval();
    if (quitAfterOperation_) {
        quitAfterOperation_ = false;
        // Queued behind this finishing, so whatever observes the end of the
        // operation sees it before the app goes.
        QMetaObject::invokeMethod(this, [this] { quit_(); }, Qt::QueuedConnection);
    }
}

void AppModel::reloadAfterOperation() {
    updateSummaries();
    try {
        const std::optional<MacReceipt> receipt = runtime_->readReceipt();
        // Whether a receipt removed by an uninstall stands for a finished one
        // was decided by the state read, which asked the keychain; the
        // reload, which may not, keeps that while nothing else came back.
        const bool finished = !needsUninstall_ && runtime_->finishedUninstall(receipt, false);
        const bool uninstalling = isUninstalling(receipt) && !finished;
        if (!uninstalling) {
            runtime_->assertInstallingUser();
            runtime_->verifyOwnership();
        }
        // An unfinished uninstall keeps the ownership and the hash in the
        // receipt, yet nothing of it may be offered as installed.
        const bool installed = receipt && !uninstalling && receipt->serviceOwned && receipt->configurationHash;
        setInstalled(installed);
        if (!installed) {
            setExpectedExitIP(std::nullopt);
        }
        setNeedsUninstall(uninstalling);
        loadJournalState();
        setNeedsApproval(awaitsApproval());
        setProfileUUID(receipt && receipt->browser ? OptionalText(q(receipt->browser->uuid)) : std::nullopt);
    } catch (...) {
        setStateReadFailed(true);
        setMessage(q(userFacingMessage(std::current_exception())));
    }
}

void AppModel::applicationDidBecomeActive() {
    if (!canStartOperation()) {
        return;
    }
    setNeedsApproval(awaitsApproval());
    updateSummaries();
    resumePendingApproval();
}

void AppModel::resumePendingApproval() {
    if (!canStartOperation() || needsRecovery_ || needsUninstall_ || !pendingApprovalRequest_) {
        return;
    }
    switch (*pendingApprovalRequest_) {
        case ApprovalRequest::install:
            if (awaitsApproval()) {
                return;
            }
            pendingApprovalRequest_.reset();
            if (!installed_ && connectionConsent_ && !nodeCode_.isEmpty() && !userCode_.isEmpty()) {
                install();
            }
            return;
        case ApprovalRequest::restore:
            if (awaitsApproval()) {
                return;
            }
            pendingApprovalRequest_.reset();
            if (installed_) {
                run("恢复连接", false, [this](std::stop_token stop) { resumeBackground(std::move(stop)); });
            }
            return;
        case ApprovalRequest::browsers:
            if (!browserSettingsApplied_) {
                return;
            }
            pendingApprovalRequest_.reset();
            setPhase(QStringLiteral("浏览器设置已完成"));
            setMessage(softwareSettingsApplied_ ? QStringLiteral("浏览器与软件连接设置已生效，可检查实际网页。")
                                                : QStringLiteral("浏览器配置已生效，接下来可启用软件连接。"));
            return;
    }
}

void AppModel::cancelOperation() {
    pendingApprovalRequest_.reset();
    if (transaction_) {
        transaction_->gate()->cancel();
    }
    if (operation_) {
        operation_->request_stop();
    }
}

}  // namespace talvo
