#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "TalvoMac/app/ModelFlow.hpp"
#include "core/DesktopUpdateOffer.hpp"
#include "core/DesktopUpdateTrust.hpp"
#include "core/HttpsClient.hpp"

namespace talvo {

// The app's one source of update state: the daily and manual checks, the
// verified offer on display, and the download and opening of its installer,
// each re-confirmed against a fresh signed feed first. It installs nothing
// and keeps nothing on disk. Fields change on the GUI thread only; each
// operation's network and file work runs on a thread of its own, which holds
// the model until the operation ends. Every outcome is one fixed sentence in
// `detail`.
class DesktopUpdateModel final : public QObject, public std::enable_shared_from_this<DesktopUpdateModel> {
    Q_OBJECT
    Q_PROPERTY(QString detail READ detail NOTIFY detailChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // True when the system accepted to open the file.
    using Opener = std::function<bool(const std::filesystem::path&)>;

    // Without `osVersion` the running system's version is read. The clock
    // stamps each feed request; the client defaults to libcurl's.
    static std::shared_ptr<DesktopUpdateModel> make(std::optional<DesktopUpdateTrust> trust,
                                                    std::string currentVersion, std::optional<std::string> osVersion,
                                                    HttpsSessionConfiguration configuration,
                                                    std::chrono::system_clock::time_point now, Clock clock = {},
                                                    std::shared_ptr<HttpsClient> client = nullptr);

    // The process's model, made at its first use on the GUI thread with the
    // built-in trust and the bundle's version; never released.
    static DesktopUpdateModel& shared();
    // The trust of the service host's signed answers that this build carries.
    static const DesktopUpdateTrust& updateTrust();

    const QString& detail() const noexcept { return detail_; }
    bool busy() const noexcept { return busy_; }
    const std::optional<DesktopUpdateOffer>& offer() const noexcept { return offer_; }
    const std::optional<std::filesystem::path>& downloadedURL() const noexcept { return downloadedURL_; }
    const std::optional<std::string>& reminderVersion() const noexcept { return reminderVersion_; }
    const std::string& currentVersion() const noexcept { return currentVersion_; }
    const std::optional<DesktopUpdateTrust>& trust() const noexcept { return trust_; }
    const std::string& osVersion() const noexcept { return osVersion_; }
    std::chrono::system_clock::time_point nextAutomaticCheck() const noexcept { return nextAutomaticCheck_; }

    bool canDownload() const noexcept;
    bool canOpenInstaller() const noexcept;

    // Each starts its operation and returns at once; none starts while busy.
    // An automatic check waits for `nextAutomaticCheck`.
    void check(bool automatic, std::chrono::system_clock::time_point now);
    // Saves the offer's installer at `destination`, which must not exist.
    void download(const std::filesystem::path& destination);
    void openInstaller(Opener opener);
    // Stops the running operation, whose failure path writes the sentence.
    void cancel();

signals:
    void detailChanged();
    void busyChanged();
    void offerChanged();
    void downloadedURLChanged();
    void reminderVersionChanged();

private:
    using Flow = ModelFlow;

    DesktopUpdateModel(std::optional<DesktopUpdateTrust> trust, std::string currentVersion, std::string osVersion,
                       HttpsSessionConfiguration configuration, std::chrono::system_clock::time_point now,
                       Clock clock, std::shared_ptr<HttpsClient> client);

    void setDetail(const QString& sentence);
    void setBusy(bool value);
    void setOffer(std::optional<DesktopUpdateOffer> value);
    void setDownloadedURL(std::optional<std::filesystem::path> value);
    void setReminderVersion(std::optional<std::string> value);

    DesktopUpdateOffer fetch(const DesktopUpdateTrust& trust, std::stop_token stop) const;
    // A fresh offer equal to the one on display and still available, or
    // DesktopUpdateFailure(stale).
    DesktopUpdateOffer confirmOffer(const DesktopUpdateOffer& displayed, std::stop_token stop) const;
    void run(const char* progress, std::function<void(const Flow&)> operation);
    void reportFailure(std::exception_ptr error, bool cancelled);

    QString detail_;
    bool busy_ = false;
    std::optional<DesktopUpdateOffer> offer_;
    std::optional<std::filesystem::path> downloadedURL_;
    std::optional<std::string> reminderVersion_;
    std::optional<std::stop_source> operation_;
    std::chrono::system_clock::time_point nextAutomaticCheck_;

    const std::string currentVersion_;
    const std::optional<DesktopUpdateTrust> trust_;
    const std::string osVersion_;
    const HttpsSessionConfiguration configuration_;
    const Clock clock_;
    const std::shared_ptr<HttpsClient> client_;
};

}  // namespace talvo
