/*
 * Verifies a signed update feed and turns it into an offer. fetch() downloads the feed through
 * FeedReceiver, which accepts only status 200 from the exact feed URL within the envelope size
 * limit, and passes the bytes to verify(). verify() opens the signed envelope with the trust's key
 * and decodes the JSON document. It then checks the schema, platform, channel and time window, and
 * classifies the release against the running app's version and the system version. Feed times use
 * a fixed 20-character UTC form that must format back unchanged, and versions must have exactly as
 * many dot-separated numbers as Version holds.
 */
#include "core/DesktopUpdateFeed.hpp"

#include <charconv>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "core/Cancellation.hpp"
#include "core/DesktopUpdateError.hpp"
#include "core/Sha256.hpp"
#include "core/SignedResponse.hpp"
#include "core/Text.hpp"

namespace talvo::DesktopUpdate {
namespace {

using nlohmann::json;

constexpr std::string_view documentSchema = "talvo.desktop-update/v1";
constexpr std::array<std::string_view, 3> knownPlatforms = {"windows-x64", "macos-arm64", "macos-x86_64"};
constexpr std::array<std::string_view, 2> knownChannels = {"stable", "preview"};
constexpr std::uint16_t defaultHttpsPort = 443;
// How far a feed's issue time may be ahead of this machine's clock.
constexpr std::chrono::seconds largestClockSkew{300};
// The longest window, one day, that a feed may claim between issue and expiry.
constexpr std::chrono::seconds longestValidity{86400};

[[noreturn]] void fail(DesktopUpdateError error) {
    throw DesktopUpdateFailure(error);
}

// The release as decoded, before any of its values are judged.
struct Release {
    std::string version;
    std::string minimumVersion;
    std::string minimumOS;
    std::string downloadURL;
    std::string sha256;
    std::int64_t bytes = 0;
};

struct Document {
    std::string schema;
    std::string platform;
    std::string channel;
    std::string issuedAt;
    std::string validUntil;
    std::optional<Release> release;
};

// Accepts any JSON integer that fits a signed 64-bit value. An unsigned value above INT64_MAX and
// any floating-point value throw type_error 302. A negative value passes here and is refused later
// by the bytes range check.
std::int64_t readInt64(const json& value) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return std::int64_t(value.get<std::uint64_t>());
    }
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    throw json::type_error::create(302, "type must be a signed 64-bit integer", &value);
}

// Reads every member's type before any value is judged, as a decoder of the
// two records would.
Document decode(BytesView payload) {
    // json::parse throws on bytes that are not JSON. at() throws when a member is missing, and
    // get() throws when a member has the wrong type.
    const json document = json::parse(payload.begin(), payload.end());
    Document decoded;
    decoded.schema = document.at("schema").get<std::string>();
    decoded.platform = document.at("platform").get<std::string>();
    decoded.channel = document.at("channel").get<std::string>();
    decoded.issuedAt = document.at("issued_at").get<std::string>();
    decoded.validUntil = document.at("valid_until").get<std::string>();
    // The release member must be present; a null value means the feed offers no release.
    const json& release = document.at("release");
    if (!release.is_null()) {
        Release& read = decoded.release.emplace();
        read.version = release.at("version").get<std::string>();
        read.minimumVersion = release.at("minimum_version").get<std::string>();
        read.minimumOS = release.at("minimum_os").get<std::string>();
        read.downloadURL = release.at("download_url").get<std::string>();
        read.sha256 = release.at("sha256").get<std::string>();
        read.bytes = readInt64(release.at("bytes"));
    }
    return decoded;
}

template <std::size_t N>
bool isOneOf(const std::string& value, const std::array<std::string_view, N>& list) {
    for (std::string_view candidate : list) {
        if (value == candidate) {
            return true;
        }
    }
    return false;
}

bool isUsableFeedURL(const Url& url) {
    // A feed URL needs https, a host, no user info and no fragment.
    return url.scheme() == "https" && url.host() && !url.hasUserInfo() && !url.hasFragment();
}

// A feed is believed only inside its own window, which may not start more
// than a little clock skew ahead of this machine nor last longer than a day,
// so a captured feed cannot be replayed for long. The feed's times reach the
// year 9999, past what the clock's nanoseconds hold, so the comparison is in
// whole seconds, where every one of them fits.
void checkWindow(std::chrono::sys_seconds issued, std::chrono::sys_seconds validUntil,
                 std::chrono::system_clock::time_point now) {
    // now is floored to whole seconds. If issued is 12:05:00 and now is 12:00:30.7, current is
    // 12:00:30, and the 270 seconds of skew are accepted. validUntil must be strictly later than
    // both current and issued.
    const auto current = std::chrono::floor<std::chrono::seconds>(now);
    if (issued - current > largestClockSkew || !(validUntil > current) || !(validUntil > issued) ||
        validUntil - issued > longestValidity) {
        fail(DesktopUpdateError::stale);
    }
}

// The head and body of the feed's HTTPS answer, held to the envelope's limit
// as they arrive.
class FeedReceiver final : public HttpsResponseReceiver {
public:
    FeedReceiver(const Url& feedURL, std::stop_token stop) : feedURL_(feedURL), stop_(std::move(stop)) {}

    // The head is judged before any body arrives. A missing declared length counts as 0, so only
    // the body check below limits such an answer.
    HttpsBodyDecision head(const HttpsResponseHead& head) override {
        if (head.status != 200 || head.url != feedURL_.text() ||
            head.declaredLength.value_or(0) > std::int64_t(signedResponseLimit)) {
            fail(DesktopUpdateError::invalidResponse);
        }
        return HttpsBodyDecision::read;
    }

    void body(BytesView chunk) override {
        throwIfCancelled(stop_);
        // Comparing against the remaining room avoids overflow. body_ never grows past the limit,
        // so the subtraction cannot wrap.
        if (chunk.size() > signedResponseLimit - body_.size()) {
            fail(DesktopUpdateError::invalidResponse);
        }
        body_.insert(body_.end(), chunk.begin(), chunk.end());
    }

    const Bytes& bytes() const noexcept { return body_; }

private:
    // A reference to the trust's URL; the receiver lives only inside fetch(), while the trust is
    // alive.
    const Url& feedURL_;
    const std::stop_token stop_;
    Bytes body_;
};

}  // namespace

// The host comparison ignores ASCII case, and a missing port counts as 443, so an explicit ":443"
// matches a URL without a port.
bool isOnFeedHost(const Url& address, const Url& feedURL) {
    return address.scheme() == "https" && !address.hasUserInfo() && !address.hasFragment() && address.host() &&
           feedURL.host() && asciiLowercase(*address.host()) == asciiLowercase(*feedURL.host()) &&
           address.port().value_or(defaultHttpsPort) == feedURL.port().value_or(defaultHttpsPort);
}

// Each part has 1 to 10 digits, with no leading zero unless the part is "0", and is at most
// INT32_MAX. Ten digits cannot overflow the 64-bit accumulator. "1.02.3" and a part of
// "2147483648" are refused.
Version parseVersion(std::string_view text) {
    Version version{};
    std::size_t part = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        // A length of npos takes the rest of the text, for the last part.
        const std::string_view digits = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // The part count is checked before each write, so an extra part throws instead of writing
        // past the end.
        if (part == version.size() || digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) {
            fail(DesktopUpdateError::invalidRelease);
        }
        std::int64_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') {
                fail(DesktopUpdateError::invalidRelease);
            }
            value = value * 10 + (c - '0');
        }
        if (value > std::numeric_limits<std::int32_t>::max()) {
            fail(DesktopUpdateError::invalidRelease);
        }
        version[part++] = std::int32_t(value);
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    if (part != version.size()) {
        fail(DesktopUpdateError::invalidRelease);
    }
    return version;
}

// Compares part by part from the first, and the first difference decides, so 2.0.0 is greater than
// 1.9.9.
bool versionIsGreater(const Version& version, const Version& than) noexcept {
    return version > than;
}

std::string formatFeedTimestamp(std::chrono::sys_seconds instant) {
    // floor, unlike a cast, rounds instants before the epoch down to their own day.
    const auto day = std::chrono::floor<std::chrono::days>(instant);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss time(instant - day);
    // Room for any value of the fields' types, not only a real date's, so
    // nothing is ever cut.
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()), long(time.hours().count()), long(time.minutes().count()),
                  long(time.seconds().count()));
    return text;
}

std::optional<std::chrono::sys_seconds> parseFeedTimestamp(std::string_view text) noexcept {
    // Position of every field's first digit and its width; the rest of the
    // 20 characters are the fixed separators.
    constexpr std::string_view shape = "0000-00-00T00:00:00Z";
    if (text.size() != shape.size()) {
        return std::nullopt;
    }
    // Each character must be a digit exactly where the shape has '0', and elsewhere must equal the
    // shape's separator.
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digitWanted = shape[i] == '0';
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (digitWanted != digit || (!digitWanted && text[i] != shape[i])) {
            return std::nullopt;
        }
    }
    const auto number = [text](std::size_t at, std::size_t width) {
        int value = 0;
        // The field holds only digits, so from_chars always reads the whole width.
        std::from_chars(text.data() + at, text.data() + at + width, value);
        return value;
    };
    const std::chrono::year_month_day date{std::chrono::year(number(0, 4)), std::chrono::month(unsigned(number(5, 2))),
                                           std::chrono::day(unsigned(number(8, 2)))};
    const std::chrono::sys_seconds instant = std::chrono::sys_days(date) + std::chrono::hours(number(11, 2)) +
                                             std::chrono::minutes(number(14, 2)) + std::chrono::seconds(number(17, 2));
    // A day or time that does not exist rolls over and no longer reads the
    // same.
    if (!date.ok() || formatFeedTimestamp(instant) != text) {
        return std::nullopt;
    }
    return instant;
}

DesktopUpdateOffer verify(BytesView feed, const DesktopUpdateTrust& trust, std::string_view currentVersion,
                          std::string_view osVersion, std::chrono::system_clock::time_point now) {
    // The trust is checked before the envelope is opened, and failures here are invalidTrust.
    if (feed.size() > signedResponseLimit || trust.keyID.empty() || !isUsableFeedURL(trust.feedURL)) {
        fail(DesktopUpdateError::invalidTrust);
    }
    // The payload is decoded only after openSignedResponse has returned it.
    const Bytes payload = openSignedResponse(feed, trust.keyID, trust.publicKeyDER);
    const Document document = decode(payload);

    // The platform and channel must match the trust and be one of the known values.
    if (document.schema != documentSchema || document.platform != trust.platform ||
        !isOneOf(document.platform, knownPlatforms) || document.channel != trust.channel ||
        !isOneOf(document.channel, knownChannels)) {
        fail(DesktopUpdateError::invalidResponse);
    }
    const auto issued = parseFeedTimestamp(document.issuedAt);
    if (!issued) {
        fail(DesktopUpdateError::invalidResponse);
    }
    const auto validUntil = parseFeedTimestamp(document.validUntil);
    if (!validUntil) {
        fail(DesktopUpdateError::invalidResponse);
    }
    // The window is checked before the release, so a stale feed fails even when it offers no
    // release.
    checkWindow(*issued, *validUntil, now);

    if (!document.release) {
        // A feed without a release gives a default-constructed offer.
        return DesktopUpdateOffer{};
    }
    const Release& release = *document.release;
    const Version version = parseVersion(release.version);
    const Version minimumVersion = parseVersion(release.minimumVersion);
    const Version minimumOS = parseVersion(release.minimumOS);
    // The caller's version strings follow the same rules, so a malformed current or system version
    // also throws invalidRelease.
    const Version current = parseVersion(currentVersion);
    const Version system = parseVersion(osVersion);

    const std::optional<Url> downloadURL = Url::parse(release.downloadURL);
    // A release is refused when its minimum version exceeds its own version, its size lies outside
    // 1 to largestInstaller, its digest is malformed or its URL is not on the feed's host and
    // port.
    if (versionIsGreater(minimumVersion, version) || release.bytes < 1 || release.bytes > largestInstaller ||
        !isSha256Hex(release.sha256) || !downloadURL || !isOnFeedHost(*downloadURL, trust.feedURL)) {
        fail(DesktopUpdateError::invalidRelease);
    }

    DesktopUpdateOffer offer;
    offer.version = release.version;
    // The order decides ties between cases. With current 1.0.0, release 2.0.0, minimum version
    // 1.5.0 and a supported system, the offer is migrationRequired. Only available carries the
    // download fields that the download's checkOffer requires.
    if (versionIsGreater(current, version)) {
        offer.state = DesktopUpdateOffer::State::olderRelease;
    } else if (current == version) {
        offer.state = DesktopUpdateOffer::State::current;
    } else if (versionIsGreater(minimumOS, system)) {
        offer.state = DesktopUpdateOffer::State::unsupportedSystem;
    } else if (versionIsGreater(minimumVersion, current)) {
        offer.state = DesktopUpdateOffer::State::migrationRequired;
    } else {
        offer.state = DesktopUpdateOffer::State::available;
        offer.downloadURL = downloadURL;
        offer.sha256 = release.sha256;
        offer.bytes = release.bytes;
    }
    return offer;
}

DesktopUpdateOffer fetch(HttpsClient& client, const DesktopUpdateTrust& trust, std::string_view currentVersion,
                         std::string_view osVersion, const HttpsSessionConfiguration& configuration,
                         std::chrono::system_clock::time_point now, double timeout, std::stop_token stop) {
    // The timeout must be 1 to 12 seconds, and a configuration with an identifier is refused.
    if (!isUsableFeedURL(trust.feedURL) || !(timeout >= 1.0 && timeout <= 12.0) || configuration.identifier) {
        fail(DesktopUpdateError::invalidTrust);
    }
    HttpsSessionConfiguration session = configuration;
    session.requestTimeout = session.resourceTimeout = std::chrono::duration<double>(timeout);
    throwIfCancelled(stop);

    HttpsRequest request;
    request.url = trust.feedURL.text();
    FeedReceiver receiver(trust.feedURL, stop);
    client.send(request, session, receiver, stop);
    // A cancellation that arrives during send() is raised here before verification starts.
    throwIfCancelled(stop);
    // verify() judges the window against the caller's now, not the time the answer arrived.
    return verify(receiver.bytes(), trust, currentVersion, osVersion, now);
}

}  // namespace talvo::DesktopUpdate
