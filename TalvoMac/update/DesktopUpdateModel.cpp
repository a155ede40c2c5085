/*
 * Runs the app's update work, from the check and download to the opening of the installer. Each
 * public action starts through `run`, which sets `busy` and a progress sentence and then hands the
 * body to `startModelFlow` with `shared_from_this()`, so the model lives as long as the body's
 * thread. The bodies do their network and file work there and send every field change back through
 * `flow.gui`. Download and opening first fetch the feed again and need the fresh offer to match
 * the one on display. Any exception ends in `reportFailure`; a clean end clears `busy` and the
 * stop source.
 */
#include "TalvoMac/update/DesktopUpdateModel.hpp"

#include "TalvoMac/app/AppFunctions.hpp"
#include "core/Cancellation.hpp"
#include "core/DesktopUpdateDownload.hpp"
#include "core/DesktopUpdateError.hpp"
#include "core/DesktopUpdateFeed.hpp"
#include "platform/CurlHttpsClient.hpp"
#include "platform/SystemVersion.hpp"

namespace talvo {
namespace {

using namespace std::chrono_literals;

// Timeouts for the feed request and for the installer transfer, passed as they stand to the fetch
// and save calls.
constexpr double feedTimeout = 12;
constexpr double downloadTimeout = 300;
// A model made at time T allows no automatic check before T+60 s. Each check that runs moves the
// next automatic one a day (86400 s) past its own `now`.
constexpr auto firstAutomaticDelay = 60s;
constexpr auto automaticInterval = 86400s;

// Each outcome picks one of these fixed sentences. Only a finished check shows text built
// elsewhere, the fresh offer's `detail()`.
constexpr const char* initialDetail = "点击“检查新版”查看适合这台 Mac 的安装包。";
constexpr const char* noTrustDetail = "在线更新尚未开通，请从官网下载页查看。当前连接不受影响。";
constexpr const char* downloadedDetail = "新版已下载并通过校验。保存工作后，点击“打开安装包”继续。";
constexpr const char* openedDetail =
    "已打开安装磁盘。双击其中的“安装 Talvo IP.pkg”，按提示更新；完成后可推出该磁盘。";
constexpr const char* cancelledDetail = "已取消。当前连接保持不变，可重新检查更新。";
constexpr const char* failedDetail = "本次更新未完成。请重新检查后再试，或从官网下载。当前连接保持不变。";

// The size guard stops a transfer the same way the user's cancel does.
bool isCancellation(std::exception_ptr error) {
    // Sorts the error by rethrowing it. `TaskCancelled`, or an `HttpsFailure` whose error is
    // `cancelled`, counts as a cancel. Every other type counts as a failure,
    // `DesktopUpdateFailure` included.
    try {
        std::rethrow_exception(error);
    } catch (const TaskCancelled&) {
        return true;
    } catch (const HttpsFailure& failure) {
        return failure.error() == HttpsError::cancelled;
    } catch (...) {
        return false;
    }
}

// An offer on display in any state but `available` allows neither download nor opening.
bool isAvailable(const std::optional<DesktopUpdateOffer>& offer) {
    return offer && offer->state == DesktopUpdateOffer::State::available;
}

}  // namespace

// An empty clock falls back to the system clock and a null client to a new libcurl client. A
// missing OS version is read from the system.
std::shared_ptr<DesktopUpdateModel> DesktopUpdateModel::make(std::optional<DesktopUpdateTrust> trust,
                                                             std::string currentVersion,
                                                             std::optional<std::string> osVersion,
                                                             HttpsSessionConfiguration configuration,
                                                             std::chrono::system_clock::time_point now, Clock clock,
                                                             std::shared_ptr<HttpsClient> client) {
    if (!clock) {
        clock = [] { return std::chrono::system_clock::now(); };
    }
    if (!client) {
        client = std::make_shared<CurlHttpsClient>();
    }
    std::string system = osVersion ? std::move(*osVersion) : PlistSystemVersion().text();
    // The last owner may be an operation's thread; the model is then deleted
    // on the GUI thread.
    return std::shared_ptr<DesktopUpdateModel>(
        new DesktopUpdateModel(std::move(trust), std::move(currentVersion), std::move(system),
                               std::move(configuration), now, std::move(clock), std::move(client)),
        [](DesktopUpdateModel* model) { model->deleteLater(); });
}

// The heap `shared_ptr` is never deleted, so the model is never destroyed at static teardown. The
// function-local static makes it once.
DesktopUpdateModel& DesktopUpdateModel::shared() {
    static const auto model = new std::shared_ptr<DesktopUpdateModel>(make(
        updateTrust(), appVersionText(), std::nullopt, HttpsSessionConfiguration{}, std::chrono::system_clock::now()));
    return **model;
}

const DesktopUpdateTrust& DesktopUpdateModel::updateTrust() {
    return DesktopUpdateTrust::builtIn();
}

DesktopUpdateModel::DesktopUpdateModel(std::optional<DesktopUpdateTrust> trust, std::string currentVersion,
                                       std::string osVersion, HttpsSessionConfiguration configuration,
                                       std::chrono::system_clock::time_point now, Clock clock,
                                       std::shared_ptr<HttpsClient> client)
    : detail_(QString::fromUtf8(initialDetail)),
      nextAutomaticCheck_(now + firstAutomaticDelay),
      currentVersion_(std::move(currentVersion)),
      trust_(std::move(trust)),
      osVersion_(std::move(osVersion)),
      configuration_(std::move(configuration)),
      clock_(std::move(clock)),
      client_(std::move(client)) {}

void DesktopUpdateModel::setDetail(const QString& sentence) {
    changeField(*this, detail_, sentence, &DesktopUpdateModel::detailChanged);
}

void DesktopUpdateModel::setBusy(bool value) {
    changeField(*this, busy_, value, &DesktopUpdateModel::busyChanged);
}

void DesktopUpdateModel::setOffer(std::optional<DesktopUpdateOffer> value) {
    changeField(*this, offer_, std::move(value), &DesktopUpdateModel::offerChanged);
}

void DesktopUpdateModel::setDownloadedURL(std::optional<std::filesystem::path> value) {
    changeField(*this, downloadedURL_, std::move(value), &DesktopUpdateModel::downloadedURLChanged);
}

void DesktopUpdateModel::setReminderVersion(std::optional<std::string> value) {
    changeField(*this, reminderVersion_, std::move(value), &DesktopUpdateModel::reminderVersionChanged);
}

// A download needs no file saved yet and opening needs one, so only one of the two is offered at a
// time. Both also need an idle model and an available offer.
bool DesktopUpdateModel::canDownload() const noexcept {
    return !busy_ && isAvailable(offer_) && !downloadedURL_;
}

bool DesktopUpdateModel::canOpenInstaller() const noexcept {
    return !busy_ && isAvailable(offer_) && downloadedURL_;
}

DesktopUpdateOffer DesktopUpdateModel::fetch(const DesktopUpdateTrust& trust, std::stop_token stop) const {
    // Stamped when the request starts: a check that waited on the queue
    // must not judge the feed's validity by an older time.
    return DesktopUpdate::fetch(*client_, trust, currentVersion_, osVersion_, configuration_, clock_(), feedTimeout,
                                std::move(stop));
}

// Without trust nothing is fetched. A fresh offer that differs from the displayed one, or is no
// longer available, throws `stale`, which `reportFailure` shows as the failure sentence.
DesktopUpdateOffer DesktopUpdateModel::confirmOffer(const DesktopUpdateOffer& displayed, std::stop_token stop) const {
    if (!trust_) {
        throw DesktopUpdateFailure(DesktopUpdateError::invalidTrust);
    }
    DesktopUpdateOffer fresh = fetch(*trust_, std::move(stop));
    if (fresh.state != DesktopUpdateOffer::State::available || fresh != displayed) {
        throw DesktopUpdateFailure(DesktopUpdateError::stale);
    }
    return fresh;
}

// Example: for a model made at T, an automatic check at T+30 s returns at once. One at T+60 s runs
// and sets the next to T+60 s+86400 s. A manual check ignores the schedule but still moves it, and
// busy blocks both.
void DesktopUpdateModel::check(bool automatic, std::chrono::system_clock::time_point now) {
    if (busy_ || (automatic && now < nextAutomaticCheck_)) {
        return;
    }
    nextAutomaticCheck_ = now + automaticInterval;
    // Cleared before anything else, so a check without trust, or one that fails, leaves no
    // reminder.
    setReminderVersion(std::nullopt);
    // The trust-less path runs synchronously and never sets `busy`.
    if (!trust_) {
        setOffer(std::nullopt);
        setDownloadedURL(std::nullopt);
        setDetail(QString::fromUtf8(noTrustDetail));
        return;
    }
    run("正在检查新版…", [this, trust = *trust_](const Flow& flow) {
        const DesktopUpdateOffer fresh = fetch(trust, flow.stop);
        flow.gui([&] {
            // The same offer keeps the installer already saved for it.
            if (offer_ != fresh) {
                setDownloadedURL(std::nullopt);
            }
            setOffer(fresh);
            setDetail(QString::fromStdString(fresh.detail()));
            // A reminder is set only when the fresh offer can be installed.
            setReminderVersion(fresh.state == DesktopUpdateOffer::State::available ? fresh.version : std::nullopt);
        });
    });
}

void DesktopUpdateModel::download(const std::filesystem::path& destination) {
    if (!canDownload() || !offer_ || !trust_) {
        return;
    }
    // The offer, feed URL and destination are captured by value, so the thread works on what was
    // displayed when the user asked.
    run("正在下载并校验新版…", [this, displayed = *offer_, feedURL = trust_->feedURL, destination](const Flow& flow) {
        const DesktopUpdateOffer fresh = confirmOffer(displayed, flow.stop);
        const std::filesystem::path saved = DesktopUpdateDownload::save(*client_, fresh, feedURL, destination,
                                                                        configuration_, downloadTimeout, flow.stop);
        flow.gui([&] {
            setDownloadedURL(saved);
            setDetail(QString::fromUtf8(downloadedDetail));
        });
    });
}

void DesktopUpdateModel::openInstaller(Opener opener) {
    if (!canOpenInstaller() || !offer_ || !downloadedURL_) {
        return;
    }
    run("正在核对下载文件…", [this, displayed = *offer_, file = *downloadedURL_,
                              opener = std::move(opener)](const Flow& flow) {
        const DesktopUpdateOffer fresh = confirmOffer(displayed, flow.stop);
        // Opening needs the fresh offer's size and hash, and the saved file is checked against
        // them before the opener sees it.
        if (!fresh.bytes || !fresh.sha256) {
            throw DesktopUpdateFailure(DesktopUpdateError::invalidRelease);
        }
        DesktopUpdateDownload::verifyFile(file, *fresh.bytes, *fresh.sha256, flow.stop);
        bool opened = false;
        // The opener runs on the GUI thread. When the flow is stopped it is skipped and `opened`
        // stays false, so the throw below follows.
        flow.guiUnlessStopped([&] { opened = opener(file); });
        if (!opened) {
            throw DesktopUpdateDownloadFailure(DesktopUpdateDownloadError::invalidPath);
        }
        flow.gui([&] { setDetail(QString::fromUtf8(openedDetail)); });
    });
}

// Only asks for a stop. `busy` and `detail` change when the body's thread ends with an error.
void DesktopUpdateModel::cancel() {
    if (operation_) {
        operation_->request_stop();
    }
}

// `operation_` keeps a copy of the stop source, so `cancel` can reach the running body. Each
// public entry refuses to start while busy, so at most one source is live.
void DesktopUpdateModel::run(const char* progress, std::function<void(const Flow&)> operation) {
    setBusy(true);
    setDetail(QString::fromUtf8(progress));
    std::stop_source source;
    operation_ = source;
    startModelFlow<DesktopUpdateModel>(shared_from_this(), source, std::move(operation),
                   [](DesktopUpdateModel& self, std::exception_ptr error, bool stopped) {
                       if (error) {
                           self.reportFailure(error, stopped);
                       } else {
                           self.setBusy(false);
                           self.operation_.reset();
                       }
                   });
}

// Clears the offer, the file and the reminder, so after any failure or cancel nothing stale can
// still be downloaded or opened.
void DesktopUpdateModel::reportFailure(std::exception_ptr error, bool cancelled) {
    setOffer(std::nullopt);
    setDownloadedURL(std::nullopt);
    setReminderVersion(std::nullopt);
    // No layer's own error text is ever shown.
    setDetail(QString::fromUtf8(cancelled || isCancellation(error) ? cancelledDetail : failedDetail));
    setBusy(false);
    operation_.reset();
}

}  // namespace talvo
