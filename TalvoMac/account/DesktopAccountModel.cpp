/*
 * Drives the account window's four flows over one keychain-backed credential and the account
 * service. Each flow action returns at once when busy, clears the shown entry and calls run. run
 * marks the model busy, keeps a stop_source in operation_ and hands the body to startModelFlow.
 * Bodies read the stored item, ask the service through fetch or DesktopAccount::revoke, and change
 * fields only through flow.gui or flow.guiUnlessStopped. On completion run either clears busy and
 * the stop source, or passes the exception to reportFailure. reportFailure picks one fixed
 * sentence from the failure kind and connected_. Keychain access goes through the injected read_,
 * create_ and remove_ callbacks; AccountCredentialTasks supplies CredentialStore-based ones.
 */
#include "TalvoMac/account/DesktopAccountModel.hpp"

#include "TalvoMac/runtime/CredentialStore.hpp"
#include "core/Cancellation.hpp"
#include "core/DesktopAccountError.hpp"
#include "core/DesktopUpdateError.hpp"
#include "core/Text.hpp"
#include "platform/CurlHttpsClient.hpp"

namespace talvo {
namespace {

// Starting text of detail_. clear() never touches detail_, so after any flow it holds that flow's
// last sentence.
constexpr const char* initialDetail = "从官网获取设备授权码，连接后可查看自己的账户。";

// A null keychain selects CredentialStore's one-argument constructor, which is what the header's
// default arguments lead to.
CredentialStore storeOf(std::string_view service, std::shared_ptr<Keychain> keychain) {
    return keychain ? CredentialStore(std::string(service), std::move(keychain))
                    : CredentialStore(std::string(service));
}

enum class FailureKind { cancelled, unauthorized, identity, other };

// Rethrows in order to match by type. Example: DesktopAccountFailure with error http and status
// 401 gives unauthorized, while the same error with status 500 gives other. An HttpsFailure
// carrying HttpsError::cancelled counts as cancelled, like TaskCancelled.
FailureKind kindOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const TaskCancelled&) {
        return FailureKind::cancelled;
    } catch (const HttpsFailure& failure) {
        return failure.error() == HttpsError::cancelled ? FailureKind::cancelled : FailureKind::other;
    } catch (const DesktopAccountFailure& failure) {
        if (failure.error() == DesktopAccountError::http && failure.status() == 401) {
            return FailureKind::unauthorized;
        }
        return failure.error() == DesktopAccountError::identityChanged ? FailureKind::identity : FailureKind::other;
    } catch (...) {
        return FailureKind::other;
    }
}

}  // namespace

std::optional<Bytes> AccountCredentialTasks::read(std::string_view service, std::string_view account,
                                                  std::shared_ptr<Keychain> keychain) {
    return storeOf(service, std::move(keychain)).read(account);
}

void AccountCredentialTasks::save(BytesView data, std::string_view service, std::string_view account,
                                  std::shared_ptr<Keychain> keychain) {
    storeOf(service, std::move(keychain)).addAuthorization(data, account);
}

void AccountCredentialTasks::deleteMatching(BytesView expected, std::string_view service, std::string_view account,
                                            std::shared_ptr<Keychain> keychain) {
    storeOf(service, std::move(keychain)).deleteAuthorization(expected, account);
}

// A null client becomes a new CurlHttpsClient. The deleter calls deleteLater instead of delete, so
// releasing the last owner from a flow thread only posts the deletion.
std::shared_ptr<DesktopAccountModel> DesktopAccountModel::make(std::optional<DesktopUpdateTrust> trust,
                                                               HttpsSessionConfiguration configuration, Read read,
                                                               Create create, Remove remove,
                                                               std::shared_ptr<HttpsClient> client,
                                                               Endpoints endpoints) {
    if (!client) {
        client = std::make_shared<CurlHttpsClient>();
    }
    return std::shared_ptr<DesktopAccountModel>(
        new DesktopAccountModel(std::move(trust), std::move(configuration), std::move(read), std::move(create),
                                std::move(remove), std::move(client), std::move(endpoints)),
        [](DesktopAccountModel* model) { model->deleteLater(); });
}

DesktopAccountModel::DesktopAccountModel(std::optional<DesktopUpdateTrust> trust,
                                         HttpsSessionConfiguration configuration, Read read, Create create,
                                         Remove remove, std::shared_ptr<HttpsClient> client, Endpoints endpoints)
    : detail_(QString::fromUtf8(initialDetail)),
      trust_(std::move(trust)),
      configuration_(std::move(configuration)),
      read_(std::move(read)),
      create_(std::move(create)),
      remove_(std::move(remove)),
      client_(std::move(client)),
      endpoints_(std::move(endpoints)) {}

void DesktopAccountModel::setTokenInput(const QString& text) {
    changeField(*this, tokenInput_, text, &DesktopAccountModel::tokenInputChanged);
}

void DesktopAccountModel::setDetail(const char* sentence) {
    changeField(*this, detail_, QString::fromUtf8(sentence), &DesktopAccountModel::detailChanged);
}

void DesktopAccountModel::setBusy(bool value) {
    changeField(*this, busy_, value, &DesktopAccountModel::busyChanged);
}

void DesktopAccountModel::setSaving(bool value) {
    changeField(*this, saving_, value, &DesktopAccountModel::savingChanged);
}

void DesktopAccountModel::setConnected(bool value) {
    changeField(*this, connected_, value, &DesktopAccountModel::connectedChanged);
}

void DesktopAccountModel::setPending(std::optional<DesktopAccountStatus> value) {
    changeField(*this, pending_, std::move(value), &DesktopAccountModel::pendingChanged);
}

void DesktopAccountModel::setStatus(std::optional<DesktopAccountStatus> value) {
    changeField(*this, status_, std::move(value), &DesktopAccountModel::statusChanged);
}

// Resets the entry, the unconfirmed token and both shown statuses, but leaves detail_, busy_,
// saving_ and connected_ untouched. Every flow action and reportFailure start from here.
void DesktopAccountModel::clear() {
    setTokenInput(QString());
    pendingToken_.reset();
    setPending(std::nullopt);
    setStatus(std::nullopt);
}

// Runs on the flow thread, where read_ is the blocking keychain call. connected_ follows the read
// on the GUI thread unless the flow was stopped. The raw bytes are kept next to the decoded
// credential so revoke can hand remove_ exactly the item it read.
std::optional<DesktopAccountModel::Stored> DesktopAccountModel::loadStoredCredential(const Flow& flow) {
    std::optional<Bytes> bytes = read_();
    flow.guiUnlessStopped([&] { setConnected(bytes.has_value()); });
    if (!bytes) {
        return std::nullopt;
    }
    DesktopAccountCredential credential = DesktopAccountCredential::decode(*bytes);
    return Stored{std::move(*bytes), std::move(credential)};
}

// With no trust configured, every fetch fails with invalidTrust before any request is made. kindOf
// sorts that as other.
const DesktopUpdateTrust& DesktopAccountModel::requireTrust() const {
    if (!trust_) {
        throw DesktopUpdateFailure(DesktopUpdateError::invalidTrust);
    }
    return *trust_;
}

DesktopAccountStatus DesktopAccountModel::fetch(const std::string& token,
                                                const std::optional<DesktopAccountBinding>& binding,
                                                const Flow& flow) {
    // The check after the call turns a stop that arrived during a finished request into a failure,
    // so its result is never shown.
    DesktopAccountStatus status = DesktopAccount::fetch(*client_, token, requireTrust(), binding, configuration_,
                                                        std::nullopt, flow.stop, endpoints_.status);
    throwIfCancelled(flow.stop);
    return status;
}

void DesktopAccountModel::enterSaving(const Flow& flow, const char* sentence) {
    // Either the cancellation came first and nothing is written, or the
    // write has begun and cancel() leaves it alone.
    flow.guiUnlessStopped([&] {
        setSaving(true);
        setDetail(sentence);
    });
}

// Runs on the GUI thread, so busy and the progress sentence are set before the body starts.
// operation_ shares the fresh source's stop state, which lets cancel reach this flow. The
// completion gets the model from shared_from_this, so it still runs if the window has dropped its
// pointer.
void DesktopAccountModel::run(const char* progress, std::function<void(const Flow&)> body) {
    setBusy(true);
    setDetail(progress);
    std::stop_source source;
    operation_ = source;
    startModelFlow<DesktopAccountModel>(shared_from_this(), source, std::move(body),
                   [](DesktopAccountModel& self, std::exception_ptr error, bool stopped) {
                       if (error) {
                           // stopped makes reportFailure use the cancelled sentence whatever the
                           // exception's own type.
                           self.reportFailure(error, stopped);
                       } else {
                           self.setBusy(false);
                           self.operation_.reset();
                       }
                   });
}

void DesktopAccountModel::reportFailure(std::exception_ptr error, bool cancelled) {
    clear();
    const FailureKind kind = cancelled ? FailureKind::cancelled : kindOf(error);
    switch (kind) {
        case FailureKind::cancelled:
            // connected_ is whatever the last keychain read or save set. A flow stopped before its
            // own read therefore uses the previous value.
            setDetail(connected_ ? "已取消，账户记录仍保留。若正在撤销，请再点一次撤销以确认结果。" : "已取消，未保存账户。");
            break;
        case FailureKind::unauthorized:
            setDetail(connected_ ? "此设备的账户授权已失效。请先撤销本机记录，再从官网获取新的设备授权码。"
                                 : "设备授权码无效或已失效，请从官网重新获取。");
            break;
        case FailureKind::identity:
            setDetail("账户身份与之前的确认不一致，未替换已保存的记录。请核对官网账户后重试。");
            break;
        case FailureKind::other:
            setDetail(connected_ ? "本次账户操作未完成，已保存的记录仍保留。请稍后重试；若系统询问钥匙串权限，请按提示处理。"
                                 : "未能连接账户，未保存新授权。请检查设备授权码和网络后重试；若系统询问钥匙串权限，请按提示处理。");
            break;
    }
    setBusy(false);
    operation_.reset();
}

void DesktopAccountModel::checkAccount() {
    if (busy_) {
        return;
    }
    // The token is trimmed and copied before clear() empties tokenInput_, and the body captures
    // that copy.
    const std::string token(trimWhitespace(tokenInput_.toStdString()));
    clear();
    run("正在核对账户…", [this, token](const Flow& flow) {
        // If an item is already stored, the flow ends without asking the service, since
        // confirmAndSave refuses to add over an existing item.
        if (loadStoredCredential(flow)) {
            flow.guiUnlessStopped([&] { setDetail("这台 Mac 已保存账户。请先刷新，或撤销后再连接其他账户。"); });
            return;
        }
        // The first fetch has no binding. The found status and its token wait in pending_ and
        // pendingToken_ for confirmAndSave.
        const DesktopAccountStatus found = fetch(token, std::nullopt, flow);
        flow.guiUnlessStopped([&] {
            pendingToken_ = token;
            setPending(found);
            setDetail("请确认下方账户属于你，再保存到这台 Mac。");
        });
    });
}

void DesktopAccountModel::confirmAndSave() {
    // Needs both the status and the token left by a finished checkAccount. Both are copied before
    // clear() resets them.
    if (busy_ || !pending_ || !pendingToken_) {
        return;
    }
    const DesktopAccountStatus taken = *pending_;
    const std::string token = *pendingToken_;
    clear();
    run("正在确认并保存…", [this, taken, token](const Flow& flow) {
        // An item stored meanwhile is reported as identityChanged, which shows the identity
        // sentence.
        if (loadStoredCredential(flow)) {
            // The stored item is never replaced.
            throw DesktopAccountFailure(DesktopAccountError::identityChanged);
        }
        // The second fetch passes the binding from the first. The saved credential takes the
        // binding from this fresh answer.
        const DesktopAccountStatus fresh = fetch(token, taken.binding, flow);
        const DesktopAccountCredential credential(token, fresh.binding);
        enterSaving(flow, "正在保存账户授权。若系统询问钥匙串权限，请在提示中允许或取消。");
        // saving_ is cleared on the GUI thread before rethrowing, so cancel responds again once
        // reportFailure has run.
        try {
            create_(credential.encoded());
        } catch (...) {
            flow.gui([&] { setSaving(false); });
            throw;
        }
        flow.gui([&] {
            setConnected(true);
            setStatus(fresh);
            setDetail("账户已连接。设备授权码已保存在这台 Mac 的钥匙串中。");
            setSaving(false);
        });
    });
}

void DesktopAccountModel::refresh() {
    if (busy_) {
        return;
    }
    clear();
    run("正在查询账户…", [this](const Flow& flow) {
        // Uses the stored token and binding. When no item exists, the flow ends without a service
        // call, and loadStoredCredential has already set connected_ to false.
        const std::optional<Stored> stored = loadStoredCredential(flow);
        if (!stored) {
            flow.guiUnlessStopped([&] { setDetail("尚未连接账户。请从官网获取设备授权码。"); });
            return;
        }
        const DesktopAccountStatus fresh = fetch(stored->credential.token(), stored->credential.binding(), flow);
        flow.guiUnlessStopped([&] {
            setStatus(fresh);
            setDetail("账户已核对。");
        });
    });
}

void DesktopAccountModel::revoke() {
    if (busy_) {
        return;
    }
    clear();
    run("正在撤销此设备的账户授权…", [this](const Flow& flow) {
        const std::optional<Stored> stored = loadStoredCredential(flow);
        if (!stored) {
            flow.guiUnlessStopped([&] { setDetail("这台 Mac 没有已保存的账户授权。"); });
            return;
        }
        // The service call comes before the keychain delete, so a failed or stopped revoke leaves
        // the item in place. An exception from either step goes to reportFailure.
        DesktopAccount::revoke(*client_, stored->credential.token(), configuration_, flow.stop, endpoints_.token);
        enterSaving(flow, "正在清除本机账户授权。若系统询问钥匙串权限，请按提示处理。");
        try {
            remove_(stored->bytes);
        } catch (...) {
            flow.gui([&] { setSaving(false); });
            throw;
        }
        flow.gui([&] {
            // connected_ becomes false only after remove_ has returned.
            setConnected(false);
            setDetail("此设备的账户授权已撤销，现有网络连接保持不变。");
            setSaving(false);
        });
    });
}

// While saving_ is set, the keychain call runs on and the request is dropped. Otherwise a running
// flow's stop source is signalled and busy_ stays set, so that flow's completion decides the final
// sentence. When idle, only the idle sentence is shown.
void DesktopAccountModel::cancel() {
    if (saving_) {
        return;
    }
    if (operation_) {
        operation_->request_stop();
    }
    clear();
    if (!busy_) {
        setDetail("已取消，可重新连接账户。");
    }
}

}  // namespace talvo
