/*
 * Tests the update feed. DesktopUpdate::verify takes a signed envelope, a DesktopUpdateTrust
 * (platform, channel, feed URL, key ID and public key), the installed and system versions and a
 * clock, and returns a DesktopUpdateOffer whose state says what the user may do.
 * DesktopUpdate::fetch sends the GET for the feed and feeds the body to the same judgement. A
 * fixed test key signs payloads built from document(), and each case edits one member to probe a
 * rule. The cases fix the order of checks: trust, then JSON reading, header members, time window,
 * release members, and last the state decision.
 */
#include "core/DesktopUpdateFeed.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "core/Cancellation.hpp"
#include "core/DesktopUpdateError.hpp"
#include "tests/support/DesktopUpdateTesting.hpp"
#include "tests/support/ScriptedHttpsClient.hpp"
#include "tests/support/TestSigningKey.hpp"

namespace talvo {
namespace {

using nlohmann::json;
using State = DesktopUpdateOffer::State;
using namespace std::chrono_literals;
using test::updateErrorOf;

// The trust and every envelope share this key ID; clearing it in a trust makes that trust
// unusable.
constexpr std::string_view keyID = "talvo-update-test-key-2026-01-0001";
// 64 lowercase hex characters, the only digest form the release rules accept.
constexpr std::string_view digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string feedAddress = "https://updates.example.com/v1/updates/macos-x86_64/stable";
const std::string installerAddress = "https://updates.example.com/downloads/TalvoIP-1.3.0.dmg";

// The public key's DER goes into every trust, and the same key signs every envelope.
const test::TestSigningKey& key() {
    return test::TestSigningKey::ofBits(2048);
}

// The defaults match document(), so a trust built without arguments accepts the unmodified
// payload.
DesktopUpdateTrust trust(const std::string& feed = feedAddress, std::string platform = "macos-x86_64") {
    return {std::move(platform), "stable", *Url::parse(feed), std::string(keyID), key().publicKeyDER()};
}

// Uses the feed's own timestamp parser, so the test times are written in the feed's format.
std::chrono::sys_seconds at(std::string_view text) {
    return *DesktopUpdate::parseFeedTimestamp(text);
}

// document() is issued one minute before this instant and stays valid one hour after it.
const std::chrono::sys_seconds now = at("2026-01-02T03:04:05Z");

// Every rule accepts this payload for installed 1.2.3 on system 15.1.0. Release 1.3.0 is newer,
// the minimum_version of 1.0.0 is met and the minimum_os of 15.0.0 is below the system, so the
// state is available.
json document() {
    return {
        {"schema", "talvo.desktop-update/v1"},
        {"platform", "macos-x86_64"},
        {"channel", "stable"},
        {"issued_at", "2026-01-02T03:03:05Z"},
        {"valid_until", "2026-01-02T04:04:05Z"},
        {"release",
         {
             {"version", "1.3.0"},
             {"minimum_version", "1.0.0"},
             {"minimum_os", "15.0.0"},
             {"download_url", installerAddress},
             {"sha256", digest},
             {"bytes", 1048576},
         }},
    };
}

// Serialises the payload, signs it under keyID and returns the envelope's JSON text, the form
// verify reads.
std::string signedFeed(const json& payload) {
    return key().envelope(keyID, payload.dump()).dump();
}

DesktopUpdateOffer verify(const json& payload, std::string_view current = "1.2.3", std::string_view os = "15.1.0",
                          const DesktopUpdateTrust& with = trust()) {
    return DesktopUpdate::verify(viewOf(signedFeed(payload)), with, current, os, now);
}

// A version is exactly three dot-separated decimal parts with no sign, space or leading zero ("0"
// alone is allowed). Each part may be at most 2147483647, the largest signed 32-bit value.
TEST(DesktopUpdateFeed, ParsesVersionTexts) {
    EXPECT_EQ(DesktopUpdate::parseVersion("0.0.0"), (DesktopUpdate::Version{0, 0, 0}));
    EXPECT_EQ(DesktopUpdate::parseVersion("1.2.2147483647"), (DesktopUpdate::Version{1, 2, 2147483647}));
    EXPECT_EQ(DesktopUpdate::parseVersion("10.20.30"), (DesktopUpdate::Version{10, 20, 30}));
    const std::string invalid[] = {
        "1.2",  "1.2.3.4", "1.02.3", "1..3",   "1.2.2147483648", "1.2.3 ",          " 1.2.3",  "",
        ".1.2", "1.2.",    "a.b.c",  "1.2.-3", "1.2.+3",         "1.2.99999999999", "版本未知"};
    for (const std::string& text : invalid) {
        EXPECT_EQ(updateErrorOf([&] { DesktopUpdate::parseVersion(text); }), DesktopUpdateError::invalidRelease)
            << text;
    }
}

// Parts are compared numerically from left to right, so 1.10.0 beats 1.9.9; an equal version is
// not greater.
TEST(DesktopUpdateFeed, ComparesVersionsPartByPart) {
    using DesktopUpdate::parseVersion;
    using DesktopUpdate::versionIsGreater;
    EXPECT_TRUE(versionIsGreater(parseVersion("1.10.0"), parseVersion("1.9.9")));
    EXPECT_TRUE(versionIsGreater(parseVersion("2.0.0"), parseVersion("1.99.99")));
    EXPECT_TRUE(versionIsGreater(parseVersion("1.2.4"), parseVersion("1.2.3")));
    EXPECT_FALSE(versionIsGreater(parseVersion("1.2.3"), parseVersion("1.2.3")));
    EXPECT_FALSE(versionIsGreater(parseVersion("1.9.9"), parseVersion("1.10.0")));
}

// Only the form YYYY-MM-DDTHH:MM:SSZ is accepted, with upper-case T and Z, two-digit fields and
// ASCII digits. There is no fraction or offset, the date must be real (leap days included), and
// the hour must be below 24 and the second below 60.
TEST(DesktopUpdateFeed, AcceptsOnlyWholeSecondUtcTimestamps) {
    EXPECT_EQ(DesktopUpdate::parseFeedTimestamp("2026-01-02T03:04:05Z"),
              std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + 3h + 4min + 5s);
    EXPECT_TRUE(DesktopUpdate::parseFeedTimestamp("2024-02-29T23:59:59Z"));
    const std::string refused[] = {
        "2026-01-02T03:04:05.000Z", "2026-01-02T03:04:05+00:00", "2026-01-02t03:04:05z",
        "2026-01-02T03:04:05z",     "2026-01-02 03:04:05Z",      "2026-02-30T03:04:05Z",
        "2025-02-29T00:00:00Z",     "2026-13-01T00:00:00Z",      "2026-00-01T00:00:00Z",
        "2026-01-00T00:00:00Z",     "2026-01-02T24:00:00Z",      "2026-01-02T23:60:00Z",
        "2026-01-02T23:59:60Z",     "2026-1-02T03:04:05Z",       "2026-01-02T03:04:05",
        " 2026-01-02T03:04:05Z",    "２026-01-02T03:04:05Z",     "",
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(DesktopUpdate::parseFeedTimestamp(text)) << text;
    }
}

TEST(DesktopUpdateFeed, AvailableOfferCarriesTheRelease) {
    const DesktopUpdateOffer offer = verify(document());
    EXPECT_EQ(offer.state, State::available);
    EXPECT_EQ(offer.version, "1.3.0");
    EXPECT_EQ(offer.downloadURL, Url::parse(installerAddress));
    EXPECT_EQ(offer.sha256, std::string(digest));
    EXPECT_EQ(offer.bytes, 1048576);
    // The available sentence embeds the offer's version.
    EXPECT_EQ(offer.detail(), "发现新版本 1.3.0。下载完成并校验后，可打开安装包覆盖更新。");
}

// The decision order follows from the cases. An equal version is current, whatever the system. A
// newer installation is olderRelease and ignores migration and system. Otherwise a system below
// minimum_os is unsupportedSystem, even when migration is also needed. Only then does an
// installation below minimum_version give migrationRequired, and an equal minimum counts as met.
TEST(DesktopUpdateFeed, DecidesTheStateAfterEveryReleaseCheck) {
    struct Case {
        const char* name;
        std::string current;
        std::string os;
        std::function<void(json&)> change;
        State expected;
    };
    const auto release = [](const char* member, json value) {
        return [member, value](json& d) { d["release"][member] = value; };
    };
    const auto none = [](json&) {};
    const Case cases[] = {
        {"same version, system too old", "1.3.0", "14.0.0", release("minimum_os", "99.0.0"), State::current},
        {"newer installed, migration and system ignored", "1.3.1", "1.0.0",
         [](json& d) {
             // The installed 1.3.1 is newer than the release, so neither the unmet minimum_os nor
             // the minimum_version is judged.
             d["release"]["minimum_version"] = "1.3.0";
             d["release"]["minimum_os"] = "99.0.0";
         },
         State::olderRelease},
        {"system too old", "1.2.3", "14.9.9", none, State::unsupportedSystem},
        {"system exactly old enough", "1.2.3", "15.0.0", none, State::available},
        {"migration first", "1.0.0", "15.1.0",
         [](json& d) {
             // Installed 1.0.0 is below the required 1.5.0 on a system that is new enough, so
             // migration is the deciding reason.
             d["release"]["version"] = "2.0.0";
             d["release"]["minimum_version"] = "1.5.0";
         },
         State::migrationRequired},
        {"minimum equal to installed", "1.0.0", "15.1.0",
         [](json& d) {
             d["release"]["version"] = "2.0.0";
             d["release"]["minimum_version"] = "1.0.0";
         },
         State::available},
        {"system before migration", "1.0.0", "14.0.0", release("minimum_version", "1.1.0"), State::unsupportedSystem},
    };
    for (const Case& c : cases) {
        json payload = document();
        c.change(payload);
        const DesktopUpdateOffer offer = verify(payload, c.current, c.os);
        EXPECT_EQ(offer.state, c.expected) << c.name;
        EXPECT_EQ(offer.version, payload["release"]["version"].get<std::string>()) << c.name;
        // Any state other than available carries only the state and the version, with no address,
        // digest or size.
        if (c.expected != State::available) {
            EXPECT_FALSE(offer.downloadURL || offer.sha256 || offer.bytes) << c.name;
        }
    }
}

// A null release gives the default offer with the notPublished sentence. The installed and system
// texts are not versions, yet nothing is raised, so they are never parsed in this case.
TEST(DesktopUpdateFeed, NullReleaseIsNotPublishedWhateverTheVersions) {
    json payload = document();
    payload["release"] = nullptr;
    const DesktopUpdateOffer offer = verify(payload, "版本未知", "not a version");
    EXPECT_EQ(offer, DesktopUpdateOffer{});
    EXPECT_EQ(offer.detail(), "新版安装包尚未发布，请稍后再检查。");
}

TEST(DesktopUpdateFeed, RefusesDocumentsInCheckOrder) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        DesktopUpdateError expected;
        std::string current = "1.2.3";
    };
    const auto set = [](const char* member, json value) { return [member, value](json& d) { d[member] = value; }; };
    const auto release = [](const char* member, json value) {
        return [member, value](json& d) { d["release"][member] = value; };
    };
    // Header faults (schema, platform, channel, malformed timestamps) give invalidResponse, and
    // time faults give stale. A time fault is stale when issued_at is more than 300 s after now,
    // when valid_until is not later than now or than issued_at, or when the window is longer than
    // 86400 s. Release faults give invalidRelease: versions, bytes outside 1..209715200, the
    // digest form, and the address rules (https, absolute, no user, no fragment, the feed's host
    // and port). A minimum_version above the release's version is refused even for installed
    // 9.0.0, so the release is judged before the installation.
    const Case cases[] = {
        {"schema", set("schema", "talvo.desktop-update/v2"), DesktopUpdateError::invalidResponse},
        {"platform of another trust", set("platform", "macos-arm64"), DesktopUpdateError::invalidResponse},
        {"channel of another trust", set("channel", "preview"), DesktopUpdateError::invalidResponse},
        {"issued with a fraction", set("issued_at", "2026-01-02T03:03:05.5Z"), DesktopUpdateError::invalidResponse},
        {"valid until February 30", set("valid_until", "2026-02-30T00:00:00Z"), DesktopUpdateError::invalidResponse},
        {"issued 301 s ahead", set("issued_at", "2026-01-02T03:09:06Z"), DesktopUpdateError::stale},
        {"valid until now", set("valid_until", "2026-01-02T03:04:05Z"), DesktopUpdateError::stale},
        {"valid until the issue",
         [](json& d) {
             // An empty window: valid_until equals issued_at.
             d["issued_at"] = "2026-01-02T03:05:00Z";
             d["valid_until"] = "2026-01-02T03:05:00Z";
         },
         DesktopUpdateError::stale},
        {"valid 86401 s",
         [](json& d) {
             // A window of 86401 s, one more than the 86400 s accepted below.
             d["issued_at"] = "2026-01-01T04:04:04Z";
             d["valid_until"] = "2026-01-02T04:04:05Z";
         },
         DesktopUpdateError::stale},
        {"stale before a malformed release",
         [](json& d) {
             // The window ends one second before now, and stale wins over the bad version, so the
             // window is checked first.
             d["valid_until"] = "2026-01-02T03:04:04Z";
             d["release"]["version"] = "1.2";
         },
         DesktopUpdateError::stale},
        {"version", release("version", "1.3"), DesktopUpdateError::invalidRelease},
        {"minimum version", release("minimum_version", "01.0.0"), DesktopUpdateError::invalidRelease},
        {"minimum system", release("minimum_os", "15"), DesktopUpdateError::invalidRelease},
        {"installed version", [](json&) {}, DesktopUpdateError::invalidRelease, "版本未知"},
        {"minimum above version, however new the installation", release("minimum_version", "1.3.1"),
         DesktopUpdateError::invalidRelease, "9.0.0"},
        {"bytes 0", release("bytes", 0), DesktopUpdateError::invalidRelease},
        {"bytes negative", release("bytes", -1), DesktopUpdateError::invalidRelease},
        {"bytes 209715201", release("bytes", 209715201), DesktopUpdateError::invalidRelease},
        {"digest with a capital", release("sha256", "A" + std::string(digest.substr(1))),
         DesktopUpdateError::invalidRelease},
        {"digest of 63", release("sha256", std::string(digest.substr(1))), DesktopUpdateError::invalidRelease},
        {"digest of 65", release("sha256", std::string(digest) + "0"), DesktopUpdateError::invalidRelease},
        {"address not a URL", release("download_url", "https://updates.example.com/a b"),
         DesktopUpdateError::invalidRelease},
        {"address over http", release("download_url", "http://updates.example.com/x.dmg"),
         DesktopUpdateError::invalidRelease},
        {"address with a user", release("download_url", "https://me@updates.example.com/x.dmg"),
         DesktopUpdateError::invalidRelease},
        {"address with a fragment", release("download_url", "https://updates.example.com/x.dmg#top"),
         DesktopUpdateError::invalidRelease},
        {"address on another host", release("download_url", "https://cdn.example.com/x.dmg"),
         DesktopUpdateError::invalidRelease},
        {"address on another port", release("download_url", "https://updates.example.com:8443/x.dmg"),
         DesktopUpdateError::invalidRelease},
        {"address relative", release("download_url", "/downloads/x.dmg"), DesktopUpdateError::invalidRelease},
    };
    for (const Case& c : cases) {
        json payload = document();
        c.change(payload);
        EXPECT_EQ(updateErrorOf([&] { verify(payload, c.current); }), c.expected) << c.name;
    }
}

// Windows whose times lie past the range of a 64-bit nanosecond count are expected to be reported
// as stale rather than to overflow.
TEST(DesktopUpdateFeed, WindowsBeyondTheClocksNanosecondsAreStale) {
    const struct {
        const char* issued;
        const char* validUntil;
    } windows[] = {
        {"2262-04-11T23:47:17Z", "2262-04-12T00:47:17Z"},  // first second past the nanoseconds
        {"2610-07-24T02:38:38Z", "2610-07-24T03:38:38Z"},  // 2^64 ns after now, less a fraction
        {"9999-12-31T22:59:59Z", "9999-12-31T23:59:59Z"},
    };
    for (const auto& window : windows) {
        json payload = document();
        payload["issued_at"] = window.issued;
        payload["valid_until"] = window.validUntil;
        EXPECT_EQ(updateErrorOf([&] { verify(payload); }), DesktopUpdateError::stale) << window.issued;
    }
    // A window ending the second after a now with a fraction still holds it.
    json payload = document();
    payload["valid_until"] = "2026-01-02T03:04:06Z";
    // With now 999 ms past its second, the end lies only 1 ms ahead, and that still counts as
    // later than now.
    EXPECT_NO_THROW(DesktopUpdate::verify(viewOf(signedFeed(payload)), trust(), "1.2.3", "15.1.0",
                                          now + std::chrono::milliseconds(999)));
}

TEST(DesktopUpdateFeed, AcceptsTheBoundsOfItsRules) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* feed = nullptr;
    };
    const auto set = [](const char* member, json value) { return [member, value](json& d) { d[member] = value; }; };
    const auto release = [](const char* member, json value) {
        return [member, value](json& d) { d["release"][member] = value; };
    };
    // Each case sits on the accepted side of a bound refused elsewhere. An explicit :443 matches
    // the default on either URL, a non-default port is fine when the feed uses it too, and unknown
    // members are ignored.
    const Case cases[] = {
        {"issued exactly 300 s ahead", set("issued_at", "2026-01-02T03:09:05Z")},
        {"valid exactly 86400 s",
         [](json& d) {
             d["issued_at"] = "2026-01-01T04:04:05Z";
             d["valid_until"] = "2026-01-02T04:04:05Z";
         }},
        {"bytes 209715200", release("bytes", 209715200)},
        {"bytes 1", release("bytes", 1)},
        {"host in capitals", release("download_url", "https://UPDATES.example.COM/x.dmg")},
        {"explicit port 443", release("download_url", "https://updates.example.com:443/x.dmg")},
        {"port 443 on the feed only", [](json&) {}, "https://updates.example.com:443/v1/updates/macos-x86_64/stable"},
        {"same non-default port", release("download_url", "https://updates.example.com:8443/x.dmg"),
         "https://updates.example.com:8443/feed"},
        {"other members ignored",
         [](json& d) {
             d["note"] = "x";
             d["release"]["notes"] = {1, 2};
         }},
    };
    for (const Case& c : cases) {
        json payload = document();
        c.change(payload);
        // A case's own feed URL replaces the default only where the case sets one.
        const DesktopUpdateTrust with = c.feed ? trust(c.feed) : trust();
        EXPECT_EQ(verify(payload, "1.2.3", "15.1.0", with).state, State::available) << c.name;
    }
}

// Agreement between document and trust is not enough; the platform must also be one verify knows.
TEST(DesktopUpdateFeed, PlatformMustAlsoBeAKnownOne) {
    json payload = document();
    payload["platform"] = "linux-x64";
    EXPECT_EQ(updateErrorOf([&] { verify(payload, "1.2.3", "15.1.0", trust(feedAddress, "linux-x64")); }),
              DesktopUpdateError::invalidResponse);
}

// Missing members, wrong JSON types, fractional bytes and bytes beyond the signed 64-bit range
// surface as nlohmann::json exceptions, not DesktopUpdateError.
TEST(DesktopUpdateFeed, UnreadableDocumentIsTheJsonReadersError) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
    };
    const Case cases[] = {
        {"no release member", [](json& d) { d.erase("release"); }},
        {"release a string", [](json& d) { d["release"] = "1.3.0"; }},
        {"version null", [](json& d) { d["release"]["version"] = nullptr; }},
        {"no sha256", [](json& d) { d["release"].erase("sha256"); }},
        {"bytes as text", [](json& d) { d["release"]["bytes"] = "1048576"; }},
        {"bytes with a fraction", [](json& d) { d["release"]["bytes"] = 1048576.5; }},
        {"bytes beyond 64 bits", [](json& d) { d["release"]["bytes"] = std::numeric_limits<std::uint64_t>::max(); }},
        // Read before the wrong schema is judged.
        {"wrong schema and no channel",
         [](json& d) {
             d["schema"] = "x";
             d.erase("channel");
         }},
        {"an array", [](json& d) { d = json::array({1}); }},
    };
    for (const Case& c : cases) {
        json payload = document();
        c.change(payload);
        EXPECT_THROW(verify(payload), json::exception) << c.name;
    }
    // An envelope around an empty payload text fails as a JSON parse error.
    EXPECT_THROW(DesktopUpdate::verify(viewOf(key().envelope(keyID, "").dump()), trust(), "1.2.3", "15.1.0", now),
                 json::exception);
}

// A trust with no key ID, an http feed or a feed with a fragment is refused as invalidTrust before
// the envelope is judged.
TEST(DesktopUpdateFeed, VerifyRefusesAnUnusableTrustFirst) {
    const std::string feed = signedFeed(document());
    DesktopUpdateTrust noKeyID = trust();
    // The reference is bound before the clear, so it sees the cleared key ID.
    const DesktopUpdateTrust& noKey = noKeyID;
    noKeyID.keyID.clear();
    const DesktopUpdateTrust plainFeed = trust("http://updates.example.com/feed");
    const DesktopUpdateTrust fragmentFeed = trust("https://updates.example.com/feed#x");
    for (const DesktopUpdateTrust* with : {&noKey, &plainFeed, &fragmentFeed}) {
        EXPECT_EQ(updateErrorOf([&] { DesktopUpdate::verify(viewOf(feed), *with, "1.2.3", "15.1.0", now); }),
                  DesktopUpdateError::invalidTrust);
    }
    // A body of 65537 bytes, one past the 65536 that fetch reads, is refused here as invalidTrust.
    const std::string huge(65537, ' ');
    EXPECT_EQ(updateErrorOf([&] { DesktopUpdate::verify(viewOf(huge), trust(), "1.2.3", "15.1.0", now); }),
              DesktopUpdateError::invalidTrust);
}

// Equality covers the digest, size and address as well as the state and version.
TEST(DesktopUpdateFeed, OffersCompareAllFiveFields) {
    const DesktopUpdateOffer offer = verify(document());
    DesktopUpdateOffer otherDigest = offer;
    otherDigest.sha256 = std::string(64, 'f');
    DesktopUpdateOffer otherSize = offer;
    otherSize.bytes = 1;
    DesktopUpdateOffer otherAddress = offer;
    otherAddress.downloadURL = Url::parse("https://updates.example.com/other.dmg");
    EXPECT_EQ(offer, verify(document()));
    EXPECT_NE(offer, otherDigest);
    EXPECT_NE(offer, otherSize);
    EXPECT_NE(offer, otherAddress);
}

TEST(DesktopUpdateFeed, StatesHaveTheirSentencesAndNames) {
    const std::pair<State, std::string> sentences[] = {
        {State::notPublished, "新版安装包尚未发布，请稍后再检查。"},
        {State::current, "当前已是最新版本。"},
        {State::olderRelease, "发布信息中的版本较旧，未提供降级。请稍后再检查。"},
        {State::unsupportedSystem, "新版需要更新的操作系统。当前连接保持不变。"},
        {State::migrationRequired, "当前版本需要先完成迁移，请联系服务方。当前连接保持不变。"},
        {State::available, "发现新版本 。下载完成并校验后，可打开安装包覆盖更新。"},
    };
    for (const auto& [state, sentence] : sentences) {
        DesktopUpdateOffer offer;
        offer.state = state;
        EXPECT_EQ(offer.detail(), sentence);
        // stateName and stateNamed round-trip every state. stateNamed is case-sensitive and
        // refuses an empty name.
        EXPECT_EQ(stateNamed(stateName(state)), state);
    }
    EXPECT_EQ(stateName(State::migrationRequired), "migrationRequired");
    EXPECT_FALSE(stateNamed("Available"));
    EXPECT_FALSE(stateNamed(""));
}

// fetch() over a scripted client: what it asks for and how it judges the
// answer's head and length.
class DesktopUpdateFetch : public ::testing::Test {
protected:
    // The installed and system versions are fixed; the default timeout of 12 is the largest
    // accepted, since 12.5 is refused.
    DesktopUpdateOffer fetch(test::ScriptedHttpsClient& client, const DesktopUpdateTrust& with = trust(),
                             const HttpsSessionConfiguration& configuration = {}, double timeout = 12,
                             std::stop_token stop = {}) {
        return DesktopUpdate::fetch(client, with, "1.2.3", "15.1.0", configuration, now, timeout, stop);
    }
};

// fetch works on a copy of the configuration: the timeout fills both deadlines while the caller's
// host mappings stay.
TEST_F(DesktopUpdateFetch, SendsOnePlainGetWithTheTimeoutAsBothDeadlines) {
    test::ScriptedHttpsClient client(test::ScriptedHttpsClient::reply(200, signedFeed(document())));
    HttpsSessionConfiguration configuration;
    configuration.hostMappings = {{"updates.example.com", 443, "127.0.0.1"}};
    EXPECT_EQ(fetch(client, trust(), configuration, 7.5).state, State::available);
    ASSERT_EQ(client.sent.size(), 1u);
    const auto& sent = client.sent.front();
    EXPECT_EQ(sent.request.method, "GET");
    EXPECT_EQ(sent.request.url, feedAddress);
    EXPECT_TRUE(sent.request.headers.empty());
    EXPECT_EQ(sent.configuration.requestTimeout.count(), 7.5);
    EXPECT_EQ(sent.configuration.resourceTimeout.count(), 7.5);
    // The caller's other settings are kept in the copy.
    EXPECT_EQ(sent.configuration.hostMappings.size(), 1u);
}

// The feed must be https with a host and no user or fragment, the timeout must lie in 1..12 and be
// a number, and a background configuration is refused, all as invalidTrust with nothing sent. The
// final call shows that a timeout of exactly 1 works.
TEST_F(DesktopUpdateFetch, RefusesUnusableArgumentsBeforeAnyRequest) {
    test::ScriptedHttpsClient client(test::ScriptedHttpsClient::reply(200, signedFeed(document())));
    HttpsSessionConfiguration background;
    background.identifier = "com.talvo.ip.background";
    struct Case {
        const char* name;
        DesktopUpdateTrust with;
        double timeout;
        HttpsSessionConfiguration configuration;
    };
    const Case cases[] = {
        {"http feed", trust("http://updates.example.com/feed"), 12, {}},
        {"feed with a user", trust("https://me@updates.example.com/feed"), 12, {}},
        {"feed with a fragment", trust("https://updates.example.com/feed#x"), 12, {}},
        {"feed without host", trust("https:///feed"), 12, {}},
        {"timeout 0.5", trust(), 0.5, {}},
        {"timeout 12.5", trust(), 12.5, {}},
        {"timeout not a number", trust(), std::nan(""), {}},
        {"background configuration", trust(), 12, background},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(updateErrorOf([&] { fetch(client, c.with, c.configuration, c.timeout); }),
                  DesktopUpdateError::invalidTrust)
            << c.name;
    }
    EXPECT_TRUE(client.sent.empty());
    EXPECT_EQ(fetch(client, trust(), {}, 1).state, State::available);
}

// Non-200 status, another final URL, or more than 65536 bytes (declared or actual) give
// invalidResponse. A declared length over the limit must be refused from the head alone, before
// any body chunk.
TEST_F(DesktopUpdateFetch, JudgesTheAnswerBeforeItsBody) {
    const std::string feed = signedFeed(document());
    struct Case {
        const char* name;
        test::ScriptedHttpsClient::Answer answer;
    };
    const Case cases[] = {
        {"redirect", test::ScriptedHttpsClient::reply(301, "")},
        {"not found", test::ScriptedHttpsClient::reply(404, feed)},
        {"declared 65537", test::ScriptedHttpsClient::reply(200, feed, 65537)},
        {"another URL",
         [&](const HttpsRequest&, HttpsResponseReceiver& receiver) {
             receiver.head({200, feedAddress + "?moved", std::nullopt});
             receiver.body(viewOf(feed));
         }},
        {"65537 undeclared bytes", test::ScriptedHttpsClient::reply(200, std::string(65537, ' '))},
    };
    for (const Case& c : cases) {
        bool bodyRead = false;
        test::ScriptedHttpsClient client([&](const HttpsRequest& request, HttpsResponseReceiver& receiver) {
            // The spy forwards head's decision unchanged and only records whether a body chunk
            // arrived.
            struct Spy final : HttpsResponseReceiver {
                HttpsResponseReceiver& inner;
                bool& read;
                Spy(HttpsResponseReceiver& i, bool& r) : inner(i), read(r) {}
                HttpsBodyDecision head(const HttpsResponseHead& h) override { return inner.head(h); }
                void body(BytesView chunk) override {
                    read = true;
                    inner.body(chunk);
                }
            } spy(receiver, bodyRead);
            c.answer(request, spy);
        });
        EXPECT_EQ(updateErrorOf([&] { fetch(client); }), DesktopUpdateError::invalidResponse) << c.name;
        // Only the declared-length cases can be judged from the head, so only they check that no
        // chunk was read.
        if (std::string_view(c.name).starts_with("declared")) {
            EXPECT_FALSE(bodyRead) << c.name;
        }
    }
}

TEST_F(DesktopUpdateFetch, ReadsExactly65536BytesAndPassesTransportErrorsOn) {
    // 65536 bytes of padding are read whole; verify() then refuses them as
    // JSON, which shows they were read rather than cut off.
    test::ScriptedHttpsClient largest(test::ScriptedHttpsClient::reply(200, std::string(65536, ' ')));
    EXPECT_THROW(fetch(largest), json::exception);

    // A transport failure leaves fetch as the same HttpsFailure, with its error kept.
    test::ScriptedHttpsClient failing(
        [](const HttpsRequest&, HttpsResponseReceiver&) { throw HttpsFailure(HttpsError::timedOut); });
    try {
        fetch(failing);
        ADD_FAILURE() << "no error";
    } catch (const HttpsFailure& failure) {
        EXPECT_EQ(failure.error(), HttpsError::timedOut);
    }
}

TEST_F(DesktopUpdateFetch, CancelledBeforeTheRequestSendsNothing) {
    test::ScriptedHttpsClient client(test::ScriptedHttpsClient::reply(200, signedFeed(document())));
    std::stop_source source;
    source.request_stop();
    // A stop requested beforehand throws TaskCancelled before any request is recorded.
    EXPECT_THROW(fetch(client, trust(), {}, 12, source.get_token()), TaskCancelled);
    EXPECT_TRUE(client.sent.empty());
}

}  // namespace
}  // namespace talvo
