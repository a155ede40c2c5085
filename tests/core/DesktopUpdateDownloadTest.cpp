/*
 * Tests DesktopUpdateDownload. save fetches an offered installer through a scripted HTTPS client
 * into a new path, checkDestination judges a target path, verifyFile re-checks a file already on
 * disk, and DownloadLimit cancels a transfer that overruns its size. Each fixture gets a fresh
 * canonical temporary directory, a 200000-byte installer and an offer carrying that installer's
 * SHA-256 digest and exact size, and calls save with one fixed feed URL. The cases check the
 * returned path or error kind and also the side effects: the requests recorded in client.sent and
 * the names left in the directory. Failed saves are expected to leave no partial file and to leave
 * alone a file or link placed at the destination by someone else.
 */
#include "core/DesktopUpdateDownload.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "core/Cancellation.hpp"
#include "core/DesktopUpdateError.hpp"
#include "core/Sha256.hpp"
#include "tests/support/DesktopUpdateTesting.hpp"
#include "tests/support/ScriptedHttpsClient.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::ScriptedHttpsClient;
using DownloadError = DesktopUpdateDownloadError;
using test::downloadErrorOf;
using test::transportErrorOf;

const std::string feedAddress = "https://updates.example.com/v1/updates/macos-x86_64/stable";
const std::string installerAddress = "https://updates.example.com/downloads/TalvoIP-1.3.0.dmg";

// Byte i is i*7 mod 251, so the values cycle through 0..250 instead of being uniform. Flipping any
// single byte then changes the SHA-256, which the verification cases rely on.
std::string installerBytes() {
    std::string bytes(200000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = char(i * 7 % 251);
    }
    return bytes;
}

// Builds an offer that passes every check save makes: available state, an https address on the
// feed's host and default port, the hex digest of the given bytes and their exact size.
DesktopUpdateOffer offerFor(const std::string& bytes) {
    DesktopUpdateOffer offer;
    offer.state = DesktopUpdateOffer::State::available;
    offer.version = "1.3.0";
    offer.downloadURL = Url::parse(installerAddress);
    offer.sha256 = sha256Hex(bytes);
    offer.bytes = std::int64_t(bytes.size());
    return offer;
}

class DesktopUpdateDownloadTest : public ::testing::Test {
protected:
    test::TempDir temporary;
    // The directory as the kernel names it, so no part is a link.
    const fs::path directory = fs::canonical(temporary.path());
    // On success save is expected to return exactly this path and leave it as the directory's only
    // entry.
    const fs::path destination = directory / "Talvo IP 1.3.0.dmg";
    const std::string installer = installerBytes();
    const DesktopUpdateOffer offer = offerFor(installer);
    // The download address must share this URL's host and port, so the cases that change either
    // are refused.
    const Url feedURL = *Url::parse(feedAddress);

    // Sorted names of the directory's direct entries, so a test compares the whole set left behind
    // and notices any extra file, whatever its name.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // save takes the configuration before the timeout, the reverse of this helper's parameter
    // order. The default timeout of 300 is the largest accepted, since 300.5 is refused.
    fs::path save(ScriptedHttpsClient& client, const DesktopUpdateOffer& what, const fs::path& where,
                  double timeout = 300, const HttpsSessionConfiguration& configuration = {},
                  std::stop_token stop = {}) {
        return DesktopUpdateDownload::save(client, what, feedURL, where, configuration, timeout, stop);
    }
};

// DownloadLimit(10).progress(written, expected) gets -1 for an undeclared total. It raises
// HttpsError::cancelled once written exceeds 10 or a declared total differs from 10. For example,
// 11 of undeclared stops, 1 of 9 stops, 1 of 11 stops, and 10 of 10 passes.
TEST(DownloadLimit, StopsOnMoreBytesOrAnotherDeclaredSize) {
    struct Case {
        std::int64_t written;
        std::int64_t expected;
        bool stops;
    };
    const Case cases[] = {
        {1, -1, false}, {10, -1, false}, {10, 10, false}, {1, 10, false},
        {11, -1, true}, {11, 10, true},  {1, 11, true},   {1, 9, true},
    };
    const DesktopUpdateDownload::DownloadLimit limit(10);
    for (const Case& c : cases) {
        // The result holds the HttpsError the call raised and is empty when the call returns
        // normally.
        const auto error = transportErrorOf([&] { limit.progress(c.written, c.expected); });
        EXPECT_EQ(error, c.stops ? std::optional(HttpsError::cancelled) : std::nullopt)
            << c.written << " of " << c.expected;
    }
}

// Each case makes one change to the good offer. The rules shown are: the size must be
// 1..209715200, the digest 64 lowercase hex characters, and the timeout at most 300 and a number.
// Every case must fail as invalidOffer before any request or file. The checks on client.sent and
// entries() after the loop cover all cases at once.
TEST_F(DesktopUpdateDownloadTest, RefusesUnfitOffersBeforeTouchingAnything) {
    ScriptedHttpsClient client(ScriptedHttpsClient::reply(200, installer));
    // Setting only an identifier is enough for save to refuse the configuration.
    HttpsSessionConfiguration background;
    background.identifier = "com.talvo.ip.background";
    struct Case {
        const char* name;
        std::function<void(DesktopUpdateOffer&)> change;
        double timeout = 300;
        HttpsSessionConfiguration configuration = {};
    };
    const auto address = [](const char* text) {
        return [text](DesktopUpdateOffer& o) { o.downloadURL = Url::parse(text); };
    };
    const Case cases[] = {
        {"current", [](DesktopUpdateOffer& o) { o.state = DesktopUpdateOffer::State::current; }},
        {"no address", [](DesktopUpdateOffer& o) { o.downloadURL.reset(); }},
        {"http", address("http://updates.example.com/x.dmg")},
        {"no host", address("https:///x.dmg")},
        {"another host", address("https://cdn.example.com/x.dmg")},
        {"another port", address("https://updates.example.com:8443/x.dmg")},
        {"user", address("https://me@updates.example.com/x.dmg")},
        {"password", address("https://me:pw@updates.example.com/x.dmg")},
        {"fragment", address("https://updates.example.com/x.dmg#a")},
        {"no size", [](DesktopUpdateOffer& o) { o.bytes.reset(); }},
        {"size 0", [](DesktopUpdateOffer& o) { o.bytes = 0; }},
        {"size 209715201", [](DesktopUpdateOffer& o) { o.bytes = 209715201; }},
        {"no digest", [](DesktopUpdateOffer& o) { o.sha256.reset(); }},
        {"digest with a capital", [](DesktopUpdateOffer& o) { (*o.sha256)[0] = 'A'; }},
        {"digest of 63", [](DesktopUpdateOffer& o) { o.sha256->pop_back(); }},
        {"timeout 0.5", [](DesktopUpdateOffer&) {}, 0.5},
        {"timeout 300.5", [](DesktopUpdateOffer&) {}, 300.5},
        {"timeout not a number", [](DesktopUpdateOffer&) {}, std::nan("")},
        {"background configuration", [](DesktopUpdateOffer&) {}, 300, background},
    };
    // Copying first makes every case start from the same valid offer, so each case tests exactly
    // one change.
    for (const Case& c : cases) {
        DesktopUpdateOffer changed = offer;
        c.change(changed);
        EXPECT_EQ(downloadErrorOf([&] { save(client, changed, destination, c.timeout, c.configuration); }),
                  DownloadError::invalidOffer)
            << c.name;
    }
    // The feed's own address must be https as well.
    EXPECT_EQ(downloadErrorOf([&] {
                  // save is called directly because the helper always passes the fixture's https
                  // feed URL.
                  DesktopUpdateDownload::save(client, offer, *Url::parse("http://updates.example.com/feed"),
                                              destination, {}, 300, {});
              }),
              DownloadError::invalidOffer);
    EXPECT_TRUE(client.sent.empty());
    EXPECT_TRUE(entries().empty());
}

// The host is compared without regard to case, and an explicit :443 matches the default port. A
// timeout of 1 also shows that the lower bound of the timeout range is inclusive.
TEST_F(DesktopUpdateDownloadTest, AcceptsTheBoundsOfTheOfferRules) {
    struct Case {
        const char* name;
        const char* address;
        double timeout;
    };
    const Case cases[] = {
        {"host in capitals", "https://UPDATES.Example.com/x.dmg", 300},
        {"explicit port 443", "https://updates.example.com:443/x.dmg", 1},
    };
    for (const Case& c : cases) {
        DesktopUpdateOffer changed = offer;
        changed.downloadURL = Url::parse(c.address);
        // Each case gets its own client and target name, because an already existing destination
        // would be refused.
        ScriptedHttpsClient client(ScriptedHttpsClient::reply(200, installer));
        const fs::path target = directory / c.name;
        EXPECT_EQ(save(client, changed, target, c.timeout), target) << c.name;
    }
}

TEST_F(DesktopUpdateDownloadTest, SavesTheVerifiedInstallerAndNothingElse) {
    ScriptedHttpsClient client(ScriptedHttpsClient::reply(200, installer, std::int64_t(installer.size())));
    // The sub directory does not exist, yet save is expected to return the normalised destination.
    // So the dot-dot is dropped by name, not by walking the filesystem.
    EXPECT_EQ(save(client, offer, directory / "sub" / ".." / "Talvo IP 1.3.0.dmg", 120), destination);
    EXPECT_EQ(test::readFile(destination), installer);
    EXPECT_EQ(entries(), std::vector<std::string>{destination.filename().string()});

    ASSERT_EQ(client.sent.size(), 1u);
    const auto& sent = client.sent.front();
    EXPECT_EQ(sent.request.method, "GET");
    EXPECT_EQ(sent.request.url, installerAddress);
    // The only header asks for the identity encoding, so the stored bytes are the ones whose size
    // and digest the offer states.
    EXPECT_EQ(sent.request.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Accept-Encoding", "identity"}}));
    // The single timeout argument sets both the request and the resource deadline.
    EXPECT_EQ(sent.configuration.requestTimeout.count(), 120);
    EXPECT_EQ(sent.configuration.resourceTimeout.count(), 120);
}

TEST_F(DesktopUpdateDownloadTest, FailedDownloadsLeaveNothingBehind) {
    // Flips the lowest bit of byte 1000, so the size stays right and only the digest can catch the
    // change.
    std::string changedByte = installer;
    changedByte[1000] ^= 1;
    const auto size = std::int64_t(installer.size());
    struct Case {
        const char* name;
        ScriptedHttpsClient::Answer answer;
        std::optional<DownloadError> error;
        std::optional<HttpsError> transportError;
    };
    // A non-200 status or a final URL unlike the request gives invalidResponse. A declared length
    // other than offer.bytes, or a body longer than it, is cut off by the limit as
    // HttpsError::cancelled. A short or altered body completes and fails the digest as
    // verificationFailed. A transport failure passes through unchanged.
    const Case cases[] = {
        {"redirect", ScriptedHttpsClient::reply(302, ""), DownloadError::invalidResponse, {}},
        {"not found, small page", ScriptedHttpsClient::reply(404, "<html></html>"), DownloadError::invalidResponse, {}},
        {"another URL",
         [&](const HttpsRequest&, HttpsResponseReceiver& receiver) {
             // The head's second field is the final URL; here it differs from the request only by
             // a query.
             receiver.head({200, installerAddress + "?mirror", std::nullopt});
             receiver.body(viewOf(installer));
         },
         DownloadError::invalidResponse,
         {}},
        {"declared one byte more", ScriptedHttpsClient::reply(200, installer, size + 1), {}, HttpsError::cancelled},
        {"declared one byte less", ScriptedHttpsClient::reply(200, installer, size - 1), {}, HttpsError::cancelled},
        {"one byte more", ScriptedHttpsClient::reply(200, installer + "x"), {}, HttpsError::cancelled},
        {"one byte short", ScriptedHttpsClient::reply(200, installer.substr(1)), DownloadError::verificationFailed, {}},
        {"one byte changed", ScriptedHttpsClient::reply(200, changedByte), DownloadError::verificationFailed, {}},
        {"connection lost",
         [&](const HttpsRequest& request, HttpsResponseReceiver& receiver) {
             // Writes 1000 bytes before failing, so a partial file existed and must be gone
             // afterwards.
             receiver.head({200, request.url, size});
             receiver.body(viewOf(installer).first(1000));
             throw HttpsFailure(HttpsError::networkConnectionLost);
         },
         {},
         HttpsError::networkConnectionLost},
    };
    for (const Case& c : cases) {
        ScriptedHttpsClient client(c.answer);
        std::optional<HttpsError> transportError;
        // The inner lambda catches transport errors and the outer one catches download errors;
        // each case expects at most one of the two to be set.
        const auto error =
            downloadErrorOf([&] { transportError = transportErrorOf([&] { save(client, offer, destination); }); });
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(transportError, c.transportError) << c.name;
        // Whatever the failure, the directory must end up empty.
        EXPECT_TRUE(entries().empty()) << c.name;
    }
}

TEST_F(DesktopUpdateDownloadTest, ExistingDestinationIsRefusedBeforeAnyRequest) {
    ScriptedHttpsClient client(ScriptedHttpsClient::reply(200, installer));
    const fs::path existing = directory / "existing.dmg";
    std::ofstream(existing) << "the user's file";
    // The link points at a name that does not exist, so refusing it shows that the existence check
    // does not follow links.
    ASSERT_EQ(::symlink((directory / "nowhere").c_str(), (directory / "dangling.dmg").c_str()), 0);
    for (const fs::path& target : {existing, directory / "dangling.dmg"}) {
        EXPECT_EQ(downloadErrorOf([&] { save(client, offer, target); }), DownloadError::invalidPath) << target;
    }
    EXPECT_TRUE(client.sent.empty());
    EXPECT_EQ(test::readFile(existing), "the user's file");
    EXPECT_EQ(entries(), (std::vector<std::string>{"dangling.dmg", "existing.dmg"}));
}

// The client creates the destination between two body chunks. save must then report invalidPath,
// keep that file's content and leave no other entry.
TEST_F(DesktopUpdateDownloadTest, FileCreatedDuringTheDownloadIsLeftAlone) {
    ScriptedHttpsClient client([&](const HttpsRequest& request, HttpsResponseReceiver& receiver) {
        receiver.head({200, request.url, std::nullopt});
        receiver.body(viewOf(installer).first(100));
        std::ofstream(destination) << "another program's file";
        receiver.body(viewOf(installer).subspan(100));
    });
    EXPECT_EQ(downloadErrorOf([&] { save(client, offer, destination); }), DownloadError::invalidPath);
    EXPECT_EQ(test::readFile(destination), "another program's file");
    EXPECT_EQ(entries(), std::vector<std::string>{destination.filename().string()});
}

// The link appears after the head and before the body. save must neither write through it
// (elsewhere stays absent) nor replace it.
TEST_F(DesktopUpdateDownloadTest, LinkPlacedDuringTheDownloadIsNeitherFollowedNorReplaced) {
    const fs::path elsewhere = directory / "elsewhere";
    ScriptedHttpsClient client([&](const HttpsRequest& request, HttpsResponseReceiver& receiver) {
        receiver.head({200, request.url, std::nullopt});
        ASSERT_EQ(::symlink(elsewhere.c_str(), destination.c_str()), 0);
        receiver.body(viewOf(installer));
    });
    EXPECT_EQ(downloadErrorOf([&] { save(client, offer, destination); }), DownloadError::invalidPath);
    EXPECT_TRUE(fs::is_symlink(destination));
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_EQ(entries(), std::vector<std::string>{destination.filename().string()});
}

// The stop is requested only after the whole body has been delivered, yet save must still throw
// TaskCancelled and remove what it wrote.
TEST_F(DesktopUpdateDownloadTest, CancelDuringTheDownloadLeavesNothing) {
    std::stop_source source;
    ScriptedHttpsClient client([&](const HttpsRequest& request, HttpsResponseReceiver& receiver) {
        receiver.head({200, request.url, std::nullopt});
        receiver.body(viewOf(installer));
        source.request_stop();
    });
    EXPECT_THROW(save(client, offer, destination, 300, {}, source.get_token()), TaskCancelled);
    EXPECT_TRUE(entries().empty());
}

// A destination is accepted only as an absolute, new file name whose parent is an existing real
// directory, reached without a symlink.
TEST_F(DesktopUpdateDownloadTest, DestinationMustBeAPlainNewPathInARealDirectory) {
    fs::create_directory(directory / "real");
    fs::create_directory_symlink(directory / "real", directory / "alias");
    std::ofstream(directory / "file") << "x";
    fs::create_symlink(directory / "file", directory / "link-to-file");
    struct Case {
        const char* name;
        fs::path destination;
    };
    // The directory form ends in a separator and the root has no file name, so neither names a
    // file to create.
    const Case refused[] = {
        {"relative", "Talvo IP.dmg"},
        {"empty", ""},
        {"existing file", directory / "file"},
        {"existing directory", directory / "real"},
        {"link to a file", directory / "link-to-file"},
        {"through a linked directory", directory / "alias" / "new.dmg"},
        {"missing directory", directory / "missing" / "new.dmg"},
        {"parent is a file", directory / "file" / "new.dmg"},
        {"directory form", directory / "new.dmg" / ""},
        {"root", "/"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(downloadErrorOf([&] { DesktopUpdateDownload::checkDestination(c.destination); }),
                  DownloadError::invalidPath)
            << c.name;
    }
    // The dot and dot-dot parts are resolved here, in contrast to the refused path through alias.
    EXPECT_NO_THROW(DesktopUpdateDownload::checkDestination(directory / "new.dmg"));
    EXPECT_NO_THROW(DesktopUpdateDownload::checkDestination(directory / "." / "real" / ".." / "new.dmg"));
    EXPECT_NO_THROW(DesktopUpdateDownload::checkDestination(directory / "real" / "new.dmg"));
}

// verifyFile(file, bytes, digest, stop) re-checks a stored installer: its path, its kind (a
// regular file, not through a link), its size and its lowercase digest.
TEST_F(DesktopUpdateDownloadTest, VerifyFileChecksKindSizeAndDigest) {
    const fs::path file = directory / "installer.dmg";
    std::ofstream(file, std::ios::binary) << installer;
    fs::create_symlink(file, directory / "link.dmg");
    fs::create_directory(directory / "folder");
    fs::create_directory_symlink(directory, directory / "alias");
    const std::string digest = *offer.sha256;
    const auto size = std::int64_t(installer.size());

    EXPECT_NO_THROW(DesktopUpdateDownload::verifyFile(file, size, digest));
    struct Case {
        const char* name;
        fs::path file;
        std::int64_t bytes;
        std::string digest;
        DownloadError expected;
    };
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return char(std::toupper(c)); });
    std::string otherDigest = digest;
    // Changes only the last hex digit, keeping the length and case valid, so only the digest
    // comparison can fail.
    otherDigest[63] = otherDigest[63] == '0' ? '1' : '0';
    // Faults in the path give invalidPath, while faults in the file found give verificationFailed.
    // A link to the right file is refused just like wrong content, and an upper-case digest does
    // not count as equal.
    const Case cases[] = {
        {"link to the installer", directory / "link.dmg", size, digest, DownloadError::verificationFailed},
        {"directory", directory / "folder", size, digest, DownloadError::verificationFailed},
        {"other size", file, size - 1, digest, DownloadError::verificationFailed},
        {"other digest", file, size, otherDigest, DownloadError::verificationFailed},
        {"upper-case digest", file, size, upper, DownloadError::verificationFailed},
        {"relative", "installer.dmg", size, digest, DownloadError::invalidPath},
        {"through a linked directory", directory / "alias" / "installer.dmg", size, digest, DownloadError::invalidPath},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(downloadErrorOf([&] { DesktopUpdateDownload::verifyFile(c.file, c.bytes, c.digest); }), c.expected)
            << c.name;
    }
    // A missing file surfaces as the filesystem's std::system_error rather than as a
    // DownloadError.
    EXPECT_THROW(DesktopUpdateDownload::verifyFile(directory / "missing.dmg", size, digest), std::system_error);

    std::stop_source source;
    source.request_stop();
    // A stop requested beforehand makes verifyFile throw TaskCancelled even for a file that would
    // pass.
    EXPECT_THROW(DesktopUpdateDownload::verifyFile(file, size, digest, source.get_token()), TaskCancelled);
}

}  // namespace
}  // namespace talvo
