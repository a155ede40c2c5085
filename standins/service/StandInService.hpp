#pragma once

#include <openssl/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/Bytes.hpp"
#include "standins/support/DeviceCodes.hpp"
#include "standins/support/LoopbackHttpServer.hpp"

namespace talvo::standin {

// The answers of the service's stand-in: the account status and the token
// revocation for the device codes it issued, the stable update feed of the
// Mac build offering one release, that release's installer image and the
// download page. Every JSON answer is a signed envelope, signed with the key
// the development build trusts.
class StandInService {
public:
    struct Settings {
        std::string host;
        std::string keyID;
        // The signing key's PEM file, as read from disk.
        Bytes signingKeyFile;
        // The release offered: its version, and the oldest system it needs.
        std::string version;
        std::string minimumSystem = "15.0.0";
        // While this says so, an account status answer waits (see
        // heldAnswerLimit); none when empty.
        std::function<bool()> accountStatusHeld;
    };
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The longest a held answer waits: less than the app's request timeout,
    // so a hold left behind delays the app but never fails it.
    static constexpr std::chrono::seconds heldAnswerLimit{10};

    explicit StandInService(Settings settings, Clock clock = std::chrono::system_clock::now);
    ~StandInService();
    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;

    HttpResponse answer(const HttpRequest& request);

    // The installer image's file name and bytes: a tar archive of the volume
    // "Talvo IP <version>" holding the installer package, which the stand-in
    // macOS's opener attaches under /Volumes.
    const std::string& installerName() const noexcept { return installerName_; }
    const std::string& installer() const noexcept { return installer_; }

    // The release after `version` that the stand-in offers: the next minor
    // version. Throws std::invalid_argument for a text that is no version.
    static std::string nextVersion(const std::string& version);

private:
    struct KeyDeleter {
        void operator()(EVP_PKEY* key) const noexcept;
    };

    HttpResponse accountStatus(const HttpRequest& request);
    HttpResponse revocation(const HttpRequest& request);
    // Waits while the settings ask to hold account status answers, at most
    // heldAnswerLimit.
    void holdWhileAsked() const;
    HttpResponse updateFeed() const;
    HttpResponse downloadPage() const;
    // The code behind "Authorization: Bearer <code>", when this service
    // issued it.
    std::optional<std::string> deviceNumber(const HttpRequest& request) const;
    std::string envelope(const std::string& payload) const;

    const Settings settings_;
    const Clock clock_;
    const DeviceCodes codes_;
    std::unique_ptr<EVP_PKEY, KeyDeleter> key_;
    std::string installerName_;
    std::string installer_;
    std::mutex lock_;
    std::set<std::string> revoked_;
};

}  // namespace talvo::standin
