#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/DesktopUpdateTrust.hpp"
#include "core/Sha256.hpp"
#include "tests/support/TestHttpsServer.hpp"
#include "tests/support/TestSigningKey.hpp"
#include "tests/support/UtcTimestamp.hpp"

namespace talvo::test {

// The loopback HTTPS server publishing one release in a feed signed at test
// time, and serving its installer; a trust that points at it. The feed is
// valid for an hour around `clock`, so tests that inject a clock into the
// feed's reader keep it valid.
class SignedUpdateFeed {
    // First, as the trust below is made with the key.
    const int keyBits_;

public:
    using Server = TestHttpsServer;

    static constexpr std::string_view keyID = "talvo-update-test-key-2026-01-0001";
    static constexpr std::string_view feedPath = "/v1/updates/macos-x86_64/stable";
    static constexpr std::string_view installerPath = "/downloads/TalvoIP.dmg";

    // 10:00:00 on a day after the test key's feeds were first signed.
    static constexpr std::chrono::sys_seconds tenOClock =
        std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + std::chrono::hours{10};

    // A 2048-bit key and 50000 bytes of installer unless given.
    explicit SignedUpdateFeed(std::string installerBytes = std::string(50000, 'i'), int keyBits = 2048)
        : keyBits_(keyBits), installer(std::move(installerBytes)) {}
    SignedUpdateFeed(const SignedUpdateFeed&) = delete;
    SignedUpdateFeed& operator=(const SignedUpdateFeed&) = delete;

    const TestSigningKey& key() const { return TestSigningKey::ofBits(keyBits_); }

    static Server::Reply plain(std::string body, int status = 200) {
        Server::Reply reply;
        reply.status = status;
        reply.body = std::move(body);
        return reply;
    }

    // The installer's reply that sends its first bytes and then nothing, until
    // the client gives up.
    Server::Reply stalledInstaller() const {
        Server::Reply reply = plain(installer.substr(0, 1000));
        reply.declaredLength = std::int64_t(installer.size());
        reply.stallAfterBody = true;
        return reply;
    }

    // The release the feed publishes; none when `published` is false.
    std::string version = "1.3.0";
    std::string installer;
    std::string hash = sha256Hex(installer);
    bool published = true;
    // What the server answers; tests replace either.
    std::function<Server::Reply()> feedReply = [this] { return plain(signedFeed()); };
    std::function<Server::Reply()> installerReply = [this] { return plain(installer); };

    Server server{[this](const Server::Request& request) {
        if (request.target == feedPath) {
            return feedReply();
        }
        if (request.target == installerPath) {
            return installerReply();
        }
        return plain("", 404);
    }};
    // Where the release says its installer is.
    std::string downloadURL = server.url(installerPath);
    // The time the feed is signed around.
    std::atomic<std::chrono::sys_seconds> clock{tenOClock};
    const DesktopUpdateTrust trust{"macos-x86_64", "stable", *Url::parse(server.url(feedPath)), std::string(keyID),
                                   key().publicKeyDER()};

    std::string signedFeed() const { return key().envelope(keyID, document().dump()).dump(); }

    // The feed's document before it is signed.
    nlohmann::json document() const {
        using namespace std::chrono_literals;
        const std::chrono::sys_seconds now = clock.load();
        nlohmann::json release = nullptr;
        if (published) {
            release = {
                {"version", version},     {"minimum_version", "1.0.0"},
                {"minimum_os", "15.0.0"}, {"download_url", downloadURL},
                {"sha256", hash},         {"bytes", installer.size()},
            };
        }
        return {
            {"schema", "talvo.desktop-update/v1"},
            {"platform", "macos-x86_64"},
            {"channel", "stable"},
            {"issued_at", utcTimestamp(now - 60s)},
            {"valid_until", utcTimestamp(now + 3600s)},
            {"release", release},
        };
    }
};

}  // namespace talvo::test
