// The update feed and the installer download end to end: the libcurl client
// against a loopback HTTPS server that serves a feed signed at test time.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/DesktopUpdateDownload.hpp"
#include "core/DesktopUpdateError.hpp"
#include "core/DesktopUpdateFeed.hpp"
#include "core/Sha256.hpp"
#include "platform/CurlHttpsClient.hpp"
#include "tests/support/DesktopUpdateTesting.hpp"
#include "tests/support/SignedUpdateFeed.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Server = test::TestHttpsServer;
using namespace std::chrono_literals;
using test::downloadErrorOf;
using test::transportErrorOf;
using test::updateErrorOf;

std::string installerBytes() {
    std::string bytes(300000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = char(i * 13 % 253);
    }
    return bytes;
}

// The release's download address has the host in capitals and the port
// written out: still the feed's host and port. The key is of the built-in
// trust's size.
class DesktopUpdateOverHttps : public ::testing::Test, protected test::SignedUpdateFeed {
protected:
    DesktopUpdateOverHttps() : SignedUpdateFeed(installerBytes(), 3072) {
        clock = now;
        downloadURL = "https://UPDATES.test:" + std::to_string(server.port()) + std::string(installerPath);
    }

    const std::chrono::sys_seconds now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    test::TempDir temporary;
    const fs::path directory = fs::canonical(temporary.path());
    CurlHttpsClient client;

    DesktopUpdateOffer fetch() {
        return DesktopUpdate::fetch(client, trust, "1.2.3", "15.1.0", server.configuration(), now, 12, {});
    }

    fs::path save(const DesktopUpdateOffer& offer, const fs::path& destination) {
        return DesktopUpdateDownload::save(client, offer, trust.feedURL, destination, server.configuration(), 300, {});
    }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
};

TEST_F(DesktopUpdateOverHttps, FetchesChecksAndSavesTheInstaller) {
    const DesktopUpdateOffer offer = fetch();
    ASSERT_EQ(offer.state, DesktopUpdateOffer::State::available);
    EXPECT_EQ(offer.bytes, std::int64_t(installer.size()));

    const fs::path destination = directory / "Talvo IP 1.3.0.dmg";
    EXPECT_EQ(save(offer, destination), destination);
    EXPECT_EQ(test::readFile(destination), installer);
    EXPECT_EQ(entries(), std::vector<std::string>{destination.filename().string()});
    EXPECT_NO_THROW(DesktopUpdateDownload::verifyFile(destination, *offer.bytes, *offer.sha256));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, feedPath);
    EXPECT_EQ(requests[1].target, installerPath);
    EXPECT_EQ(requests[1].header("Accept-Encoding"), "identity");
    for (const auto& request : requests) {
        EXPECT_FALSE(request.header("Cookie") || request.header("Authorization")) << request.target;
    }
}

TEST_F(DesktopUpdateOverHttps, FeedAnswersThatAreRefused) {
    struct Case {
        const char* name;
        std::function<Server::Reply()> reply;
    };
    const Case cases[] = {
        {"moved permanently",
         [this] {
             Server::Reply reply = plain("");
             reply.status = 301;
             reply.headers = {{"Location", server.url("/elsewhere")}};
             return reply;
         }},
        // Announced and never sent: refused before a byte is read.
        {"declared 65537",
         [] {
             Server::Reply reply = plain("");
             reply.declaredLength = 65537;
             reply.stallAfterBody = true;
             return reply;
         }},
        {"65537 bytes undeclared",
         [] {
             Server::Reply reply = plain(std::string(65537, ' '));
             reply.declareLength = false;
             return reply;
         }},
    };
    for (const Case& c : cases) {
        feedReply = c.reply;
        const std::size_t before = server.requests().size();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(updateErrorOf([&] { fetch(); }), DesktopUpdateError::invalidResponse) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
        EXPECT_EQ(server.requests().size(), before + 1) << c.name;
    }
}

TEST_F(DesktopUpdateOverHttps, FeedOfExactly65536UndeclaredBytesIsReadWhole) {
    json envelope = key().envelope(keyID, document().dump());
    envelope["padding"] = "";
    const std::size_t bare = envelope.dump().size();
    envelope["padding"] = std::string(65536 - bare, 'x');
    feedReply = [&envelope] {
        Server::Reply reply = plain(envelope.dump());
        reply.declareLength = false;
        return reply;
    };
    ASSERT_EQ(envelope.dump().size(), 65536u);
    EXPECT_EQ(fetch().state, DesktopUpdateOffer::State::available);
}

TEST_F(DesktopUpdateOverHttps, InstallerLengthsLeaveNothingBehindUnlessRight) {
    const auto size = std::int64_t(installer.size());
    struct Case {
        const char* name;
        std::string body;
        bool declare;
        std::optional<std::int64_t> declared;
        // Which failure: none, a cancelled transfer, or a download error.
        std::optional<HttpsError> transportError;
        std::optional<DesktopUpdateDownloadError> error;
    };
    const Case cases[] = {
        {"right, declared", installer, true, {}, {}, {}},
        {"right, undeclared", installer, false, {}, {}, {}},
        {"short, undeclared",
         installer.substr(0, installer.size() - 1),
         false,
         {},
         {},
         DesktopUpdateDownloadError::verificationFailed},
        {"long, undeclared", installer + "x", false, {}, HttpsError::cancelled, {}},
        {"declared one byte more", installer, true, size + 1, HttpsError::cancelled, {}},
        {"declared one byte less", installer, true, size - 1, HttpsError::cancelled, {}},
    };
    const DesktopUpdateOffer offer = fetch();
    for (const Case& c : cases) {
        installerReply = [&c] {
            Server::Reply reply = plain(c.body);
            reply.declareLength = c.declare;
            reply.declaredLength = c.declared;
            return reply;
        };
        const fs::path destination = directory / c.name;
        std::optional<HttpsError> transportError;
        const auto error =
            downloadErrorOf([&] { transportError = transportErrorOf([&] { save(offer, destination); }); });
        EXPECT_EQ(transportError, c.transportError) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        const bool saved = !c.transportError && !c.error;
        EXPECT_EQ(entries(), saved ? std::vector<std::string>{c.name} : std::vector<std::string>{}) << c.name;
        if (saved) {
            EXPECT_EQ(test::readFile(destination), installer) << c.name;
            fs::remove(destination);
        }
    }
}

TEST_F(DesktopUpdateOverHttps, RedirectedInstallerIsRefusedAfterOneRequest) {
    const DesktopUpdateOffer offer = fetch();
    installerReply = [this] {
        Server::Reply reply = plain("");
        reply.status = 302;
        reply.headers = {{"Location", server.url(installerPath) + "?mirror"}};
        return reply;
    };
    EXPECT_EQ(downloadErrorOf([&] { save(offer, directory / "installer.dmg"); }),
              DesktopUpdateDownloadError::invalidResponse);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace talvo
