#pragma once

#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "TalvoMac/app/ModelFlow.hpp"
#include "core/Bytes.hpp"
#include "core/DesktopAccount.hpp"
#include "core/DesktopUpdateTrust.hpp"
#include "core/HttpsClient.hpp"
#include "platform/Keychain.hpp"

namespace talvo {

// The keychain calls of the account flows on one service's credential item.
// They block; the model makes them off the GUI thread, and its cancellation
// never interrupts one that has started. Failures are the credential store's
// UserFacingError, unchanged.
struct AccountCredentialTasks {
    static std::optional<Bytes> read(std::string_view service, std::string_view account,
                                     std::shared_ptr<Keychain> keychain = nullptr);
    // Adds the item and never replaces an existing one.
    static void save(BytesView data, std::string_view service, std::string_view account,
                     std::shared_ptr<Keychain> keychain = nullptr);
    // Deletes the item only while it holds exactly `expected`; no item at all
    // is success. (`delete` is a keyword here.)
    static void deleteMatching(BytesView expected, std::string_view service, std::string_view account,
                               std::shared_ptr<Keychain> keychain = nullptr);
};

// Where the account flows ask the service; tests point these at their own
// server.
struct DesktopAccountEndpoints {
    Url status = DesktopAccount::statusEndpoint();
    Url token = DesktopAccount::tokenEndpoint();
};

// The state behind the account window and its four flows: check a pasted
// device token, confirm and save the account found, refresh the linked
// account, revoke this device's authorization. Fields change on the GUI
// thread only; each flow's network and keychain work runs on a thread of its
// own, which holds the model until the flow ends, so a window may drop its
// model while a flow still runs. Every outcome is one fixed sentence in
// `detail`.
class DesktopAccountModel final : public QObject, public std::enable_shared_from_this<DesktopAccountModel> {
    Q_OBJECT
    Q_PROPERTY(QString tokenInput READ tokenInput WRITE setTokenInput NOTIFY tokenInputChanged)
    Q_PROPERTY(QString detail READ detail NOTIFY detailChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)

public:
    using Read = std::function<std::optional<Bytes>()>;
    using Create = std::function<void(BytesView)>;
    using Remove = std::function<void(BytesView)>;

    using Endpoints = DesktopAccountEndpoints;

    // The model lives in a shared pointer whose last owner may be a flow's
    // thread; it is then deleted on the GUI thread.
    static std::shared_ptr<DesktopAccountModel> make(std::optional<DesktopUpdateTrust> trust,
                                                     HttpsSessionConfiguration configuration, Read read,
                                                     Create create, Remove remove,
                                                     std::shared_ptr<HttpsClient> client = nullptr,
                                                     Endpoints endpoints = {});

    const QString& tokenInput() const noexcept { return tokenInput_; }
    void setTokenInput(const QString& text);
    const QString& detail() const noexcept { return detail_; }
    bool busy() const noexcept { return busy_; }
    bool saving() const noexcept { return saving_; }
    bool connected() const noexcept { return connected_; }
    const std::optional<DesktopAccountStatus>& pending() const noexcept { return pending_; }
    const std::optional<DesktopAccountStatus>& status() const noexcept { return status_; }

    // Each starts its flow and returns at once; none starts while busy.
    void checkAccount();
    void confirmAndSave();
    void refresh();
    void revoke();
    // Stops the running flow, or resets the entry when idle; ignored while
    // the keychain item is being written or deleted.
    void cancel();

signals:
    void tokenInputChanged();
    void detailChanged();
    void busyChanged();
    void savingChanged();
    void connectedChanged();
    void pendingChanged();
    void statusChanged();

private:
    struct Stored {
        Bytes bytes;
        DesktopAccountCredential credential;
    };
    using Flow = ModelFlow;

    DesktopAccountModel(std::optional<DesktopUpdateTrust> trust, HttpsSessionConfiguration configuration, Read read,
                        Create create, Remove remove, std::shared_ptr<HttpsClient> client, Endpoints endpoints);

    void setDetail(const char* sentence);
    void setBusy(bool value);
    void setSaving(bool value);
    void setConnected(bool value);
    void setPending(std::optional<DesktopAccountStatus> value);
    void setStatus(std::optional<DesktopAccountStatus> value);
    void clear();

    std::optional<Stored> loadStoredCredential(const Flow& flow);
    const DesktopUpdateTrust& requireTrust() const;
    DesktopAccountStatus fetch(const std::string& token, const std::optional<DesktopAccountBinding>& binding,
                               const Flow& flow);
    // Marks the keychain step, unless the flow was cancelled before it.
    void enterSaving(const Flow& flow, const char* sentence);
    void run(const char* progress, std::function<void(const Flow&)> body);
    void reportFailure(std::exception_ptr error, bool cancelled);

    QString tokenInput_;
    QString detail_;
    bool busy_ = false;
    bool saving_ = false;
    bool connected_ = false;
    std::optional<DesktopAccountStatus> pending_;
    std::optional<DesktopAccountStatus> status_;
    std::optional<std::stop_source> operation_;
    std::optional<std::string> pendingToken_;

    const std::optional<DesktopUpdateTrust> trust_;
    const HttpsSessionConfiguration configuration_;
    const Read read_;
    const Create create_;
    const Remove remove_;
    const std::shared_ptr<HttpsClient> client_;
    const Endpoints endpoints_;
};

}  // namespace talvo
