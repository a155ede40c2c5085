/*
 * Fetches and revokes the desktop account's network token over HTTPS, and checks a signed answer
 * before believing it. fetch makes a fresh nonce and send issues a GET carrying the bearer token
 * and that nonce, with AccountReceiver capping the body as it arrives. verify opens the signed
 * envelope, parses the JSON and decodes it member by member into Document. It then checks the
 * fixed values, the echoed nonce, the binding, the login name and the timestamps. revoke sends a
 * DELETE through the same send, and only the status matters; parseTimestamp and matchesWhole are
 * the text checks verify relies on.
 */
#include "core/DesktopAccount.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/Cancellation.hpp"
#include "core/DesktopAccountError.hpp"
#include "core/SignedResponse.hpp"
#include "core/Text.hpp"
#include "core/Unicode.hpp"
#include "core/Uuid.hpp"

namespace talvo::DesktopAccount {
namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr std::string_view documentSchema = "talvo.network-account/v1";
constexpr std::string_view clientID = "talvo-network-desktop";
constexpr std::string_view sectionVersion = "v0.1.0";
constexpr std::string_view noncePattern = "[a-f0-9]{32}";
constexpr std::string_view timestampPattern =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{1,7})?(Z|[+-][0-9]{2}:[0-9]{2})";
// Counted in UTF-16 units, because isAcceptableLoginName measures names with utf16Length.
constexpr std::size_t largestLoginName = 256;
// Applies both to a declared Content-Length and to the bytes actually received.
constexpr std::size_t largestAnswer = DesktopUpdate::signedResponseLimit;
// send sets both the request timeout and the resource timeout to this.
constexpr auto requestDeadline = 12s;
constexpr auto clockSkew = 5s;
constexpr auto longestValidity = 60s;
// The clock counts in units too fine to reach every year four digits can
// write (nanoseconds end in 1677 and 2262), and a time it cannot hold can be
// neither compared with it nor returned in it.
constexpr auto earliestHeld = std::chrono::ceil<std::chrono::milliseconds>(Clock::time_point::min());
// Rounding inwards keeps both bounds inside the clock's range, so any instant that passes the
// check in parseTimestamp can be compared with the clock's time.
constexpr auto latestHeld = std::chrono::floor<std::chrono::milliseconds>(Clock::time_point::max());

[[noreturn]] void fail(DesktopAccountError error) {
    throw DesktopAccountFailure(error);
}

// The service host is a setting of the build; an address on it that does not
// parse is a broken build, not something to run with.
Url serviceAddress(std::string_view path) {
    std::string text = "https://";
    text += serviceHost();
    text += path;
    std::optional<Url> url = Url::parse(text);
    if (!url) {
        std::fprintf(stderr, "Talvo IP: the service address %s does not parse\n", text.c_str());
        std::abort();
    }
    return std::move(*url);
}

// The members the service fixes in this version of the document: present and
// null. A value there claims more than the document may say.
void requireNull(const json& object, const char* member) {
    // at() throws a json out_of_range error when the member is missing, so an absent member also
    // fails, through a json error instead of invalidResponse.
    if (!object.at(member).is_null()) {
        fail(DesktopAccountError::invalidResponse);
    }
}

std::string text(const json& object, const char* member) {
    // get<std::string> throws a json type_error for a value that is not a string; numbers are
    // never converted to text.
    return object.at(member).get<std::string>();
}

std::int64_t integer(const json& object, const char* member) {
    const json& value = object.at(member);
    // Accepts unsigned values up to the int64 maximum and any signed integer. For example 1 takes
    // the first branch and -1 the second, while 1.0 or 2^63 throws type_error 302, the same kind
    // of error nlohmann raises itself.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return std::int64_t(value.get<std::uint64_t>());
    }
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    throw json::type_error::create(302, "type must be a signed 64-bit integer", &value);
}

// Keeps only the two text members; the members fixed to null are checked by section() and then
// dropped.
struct Section {
    std::string schemaVersion;
    std::string status;
};

struct Service {
    std::string schemaVersion;
    std::string serviceID;
    std::string registrationVerifiedAt;
    std::string observedAt;
    std::int64_t revision = 0;
    Section term;
    Section usage;
};

struct Document {
    std::string schema;
    std::string clientID;
    std::string tokenID;
    std::string requestNonce;
    std::string issuedAt;
    std::string validUntil;
    std::string credentialExpiresAt;
    std::optional<std::string> loginUsername;
    Service service;
};

// Reads schema_version and status first, then checks the null members in the order given, so the
// first fault found is the one reported.
Section section(const json& object, std::initializer_list<const char*> fixedNull) {
    Section read{text(object, "schema_version"), text(object, "status")};
    for (const char* member : fixedNull) {
        requireNull(object, member);
    }
    return read;
}

// Member by member in the document's own order, so the first fault a reader
// of the records would meet is the one reported.
Document decode(const json& document) {
    Document decoded;
    decoded.schema = text(document, "schema");
    decoded.clientID = text(document, "client_id");
    decoded.tokenID = text(document, "token_id");
    decoded.requestNonce = text(document, "request_nonce");
    decoded.issuedAt = text(document, "issued_at");
    decoded.validUntil = text(document, "valid_until");
    decoded.credentialExpiresAt = text(document, "credential_expires_at");
    // login_username must be present, because at() throws when it is absent, but it may be null; a
    // value that is neither null nor a string throws type_error.
    const json& login = document.at("login_username");
    if (!login.is_null()) {
        decoded.loginUsername = login.get<std::string>();
    }
    const json& service = document.at("service");
    Service& read = decoded.service;
    read.schemaVersion = text(service, "schema_version");
    read.serviceID = text(service, "service_id");
    read.registrationVerifiedAt = text(service, "registration_verified_at");
    read.observedAt = text(service, "observed_at");
    // Must be an integer; verify later requires it to equal exactly 1.
    read.revision = integer(service, "revision");
    read.term = section(service.at("term"), {"starts_at", "expires_at"});
    read.usage = section(service.at("usage"), {"used_bytes", "period_starts_at", "period_ends_at"});
    return decoded;
}

bool isAcceptableLoginName(std::string_view name) {
    // An empty or whitespace-only name, or one longer than 256 UTF-16 units, is refused before
    // decoding. After decoding, invalid UTF-8 or any control (Cc) or format (Cf) scalar is refused
    // as well.
    if (trimWhitespace(name).empty() || utf16Length(name) > largestLoginName) {
        return false;
    }
    const std::optional<std::u32string> scalars = decodeUtf8(name);
    return scalars && std::none_of(scalars->begin(), scalars->end(), [](char32_t scalar) {
               const std::string_view category = generalCategory(scalar);
               return category == "Cc" || category == "Cf";
           });
}

// One exchange's answer, held to the envelope's limit as it arrives. A
// revocation is judged by its status alone.
class AccountReceiver final : public HttpsResponseReceiver {
public:
    // url_ is a view into the request's url owned by send, which outlives the receiver.
    AccountReceiver(std::string_view url, bool revocation, std::stop_token stop)
        : url_(url), revocation_(revocation), stop_(std::move(stop)) {}

    // The response must report exactly the requested URL. A revocation accepts 204 or 401 and
    // skips the body, while a fetch needs 200; any other status throws http carrying that status.
    // A missing declared length counts as 0, and body() still enforces the cap.
    HttpsBodyDecision head(const HttpsResponseHead& head) override {
        throwIfCancelled(stop_);
        if (head.url != url_) {
            fail(DesktopAccountError::invalidResponse);
        }
        if (revocation_) {
            if (head.status == 204 || head.status == 401) {
                return HttpsBodyDecision::skip;
            }
            throw DesktopAccountFailure(DesktopAccountError::http, head.status);
        }
        if (head.status != 200) {
            throw DesktopAccountFailure(DesktopAccountError::http, head.status);
        }
        if (head.declaredLength.value_or(0) > std::int64_t(largestAnswer)) {
            fail(DesktopAccountError::invalidResponse);
        }
        return HttpsBodyDecision::read;
    }

    void body(BytesView chunk) override {
        throwIfCancelled(stop_);
        // Written as a subtraction so that nothing can overflow; body_ never grows past
        // largestAnswer because each append is checked first. With 10 bytes of room left, an
        // 11-byte chunk fails.
        if (chunk.size() > largestAnswer - body_.size()) {
            fail(DesktopAccountError::invalidResponse);
        }
        body_.insert(body_.end(), chunk.begin(), chunk.end());
    }

    // Moves the body out, so it is meant to be called once, after the exchange ends.
    Bytes take() { return std::move(body_); }

private:
    const std::string_view url_;
    const bool revocation_;
    const std::stop_token stop_;
    Bytes body_;
};

// The exchange both requests share: a GET carries the nonce, a DELETE does
// not and returns no bytes.
Bytes send(HttpsClient& client, std::string_view token, std::optional<std::string_view> nonce,
           const HttpsSessionConfiguration& configuration, const Url& endpoint, std::stop_token stop) {
    validateToken(token);
    if (configuration.identifier) {
        fail(DesktopAccountError::invalidResponse);
    }
    // The caller's configuration is copied, so forcing both timeouts does not change the caller's
    // copy.
    HttpsSessionConfiguration session = configuration;
    session.requestTimeout = session.resourceTimeout = requestDeadline;

    HttpsRequest request;
    // The presence of a nonce alone decides both the method and whether the receiver judges the
    // answer as a revocation.
    request.method = nonce ? "GET" : "DELETE";
    request.url = endpoint.text();
    request.headers = {{"Authorization", "Bearer " + std::string(token)}, {"Cache-Control", "no-store"}};
    if (nonce) {
        request.headers.emplace_back("X-Talvo-Nonce", std::string(*nonce));
    }
    throwIfCancelled(stop);
    AccountReceiver receiver(request.url, !nonce, stop);
    client.send(request, session, receiver, stop);
    // Checking again after the client returns means a stop that arrives during the exchange is not
    // turned into a result.
    throwIfCancelled(stop);
    return receiver.take();
}

// The UUID's text with the hyphens removed and lowercased; verify requires the nonce to match
// noncePattern.
std::string freshNonce() {
    std::string nonce;
    for (char c : Uuid::random().text()) {
        if (c != '-') {
            nonce += c;
        }
    }
    return asciiLowercase(nonce);
}

// Does not validate digits; it is only called on text that matchesWhole has already confirmed. For
// example "12" at width 2 gives 1*10+2 = 12.
int number(std::string_view text, std::size_t at, std::size_t width) {
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

const Url& website() {
    // A function-local static, built once on the first call; an address that does not parse aborts
    // at that moment.
    static const Url url = serviceAddress("/talvo-ip.html");
    return url;
}

const Url& statusEndpoint() {
    static const Url url = serviceAddress("/v1/network-account");
    return url;
}

const Url& tokenEndpoint() {
    static const Url url = serviceAddress("/v1/auth/network-token");
    return url;
}

DesktopAccountStatus fetch(HttpsClient& client, std::string_view token, const DesktopUpdateTrust& trust,
                           const std::optional<DesktopAccountBinding>& binding,
                           const HttpsSessionConfiguration& configuration, std::optional<Clock::time_point> now,
                           std::stop_token stop, const Url& endpoint) {
    // The same nonce goes to send and to verify, so only an answer to this exchange can pass.
    const std::string nonce = freshNonce();
    const Bytes answer = send(client, token, nonce, configuration, endpoint, std::move(stop));
    return verify(answer, trust, nonce, binding, now.value_or(Clock::now()));
}

void revoke(HttpsClient& client, std::string_view token, const HttpsSessionConfiguration& configuration,
            std::stop_token stop, const Url& endpoint) {
    // The returned bytes are dropped; success means the receiver saw 204 or 401.
    send(client, token, std::nullopt, configuration, endpoint, std::move(stop));
}

DesktopAccountStatus verify(BytesView envelope, const DesktopUpdateTrust& trust, std::string_view nonce,
                            const std::optional<DesktopAccountBinding>& binding, Clock::time_point now) {
    const Bytes payload = DesktopUpdate::openSignedResponse(envelope, trust.keyID, trust.publicKeyDER);
    const json parsed = json::parse(payload.begin(), payload.end());
    // A top-level scalar is thrown as a json parse_error, so it fails like malformed JSON; an
    // array parses but then fails below as invalidResponse.
    if (!parsed.is_object() && !parsed.is_array()) {
        throw json::parse_error::create(101, 0, "the top level is neither an object nor an array", nullptr);
    }
    if (!parsed.is_object() || !parsed.contains("login_username")) {
        fail(DesktopAccountError::invalidResponse);
    }
    const Document document = decode(parsed);
    const Service& service = document.service;

    // The nonce passed in must itself match the pattern, so a malformed or empty nonce fails even
    // when the document echoes it back.
    if (document.schema != documentSchema || document.clientID != clientID || !matchesWhole(nonce, noncePattern) ||
        document.requestNonce != nonce || service.schemaVersion != sectionVersion || service.revision != 1 ||
        service.term.schemaVersion != sectionVersion || service.term.status != "UNVERIFIED" ||
        service.usage.schemaVersion != sectionVersion || service.usage.status != "UNKNOWN") {
        fail(DesktopAccountError::invalidResponse);
    }
    // The identifiers are validated first. Without a binding, any valid identity is accepted; with
    // one, a different token or service fails as identityChanged, not invalidResponse.
    DesktopAccountBinding::validate(document.tokenID, service.serviceID);
    if (binding && (binding->tokenID != document.tokenID || binding->serviceID != service.serviceID)) {
        fail(DesktopAccountError::identityChanged);
    }
    if (document.loginUsername && !isAcceptableLoginName(*document.loginUsername)) {
        fail(DesktopAccountError::invalidResponse);
    }
    const auto issued = parseTimestamp(document.issuedAt);
    const auto valid = parseTimestamp(document.validUntil);
    const auto expires = parseTimestamp(document.credentialExpiresAt);
    const auto verified = parseTimestamp(service.registrationVerifiedAt);
    const auto observed = parseTimestamp(service.observedAt);

    // An answer is believed for a minute at most, never from the future
    // beyond a little clock skew, and only while its parts agree in time.
    // Counted in the answer's milliseconds, where now + 5 s cannot run past
    // the clock's end; flooring now decides each comparison as its own
    // nanoseconds would, since the answer's times are whole milliseconds.
    const auto current = std::chrono::floor<std::chrono::milliseconds>(now);
    // With issued at now, valid at now+60 s passes, but valid at now+61 s exceeds longestValidity.
    // An issued time up to 5 s ahead of now passes. expires may equal valid but not precede it,
    // and observed may lead issued by at most 5 s.
    if (issued > current + clockSkew || !(valid > current) || !(valid > issued) || valid - issued > longestValidity ||
        expires < valid || observed < verified || observed > issued + clockSkew) {
        fail(DesktopAccountError::stale);
    }
    // issued and observed are only checked here; they are not returned.
    return DesktopAccountStatus{{document.tokenID, service.serviceID}, document.loginUsername, verified, expires, valid};
}

std::chrono::sys_time<std::chrono::milliseconds> parseTimestamp(std::string_view text) {
    if (!matchesWhole(text, timestampPattern)) {
        fail(DesktopAccountError::invalidResponse);
    }
    // The shape is fixed up to the seconds: yyyy-MM-ddTHH:mm:ss.
    const int year = number(text, 0, 4);
    const int month = number(text, 5, 2);
    const int day = number(text, 8, 2);
    const int hour = number(text, 11, 2);
    const int minute = number(text, 14, 2);
    const int second = number(text, 17, 2);
    std::size_t at = 19;
    int milliseconds = 0;
    // Up to seven fraction digits are accepted, with weights 100, 10, 1 and then 0, so digits past
    // the third add nothing: ".1234567" gives 123 ms, truncated and not rounded.
    if (text[at] == '.') {
        ++at;
        int weight = 100;
        for (; isAsciiDigit(text[at]); ++at) {
            milliseconds += (text[at] - '0') * weight;
            weight /= 10;
        }
    }
    int offsetMinutes = 0;
    // "+05:30" gives 330 and "-05:30" gives -330. Subtracting the offset moves the time to UTC, so
    // 10:00+05:30 becomes 04:30Z.
    if (text[at] != 'Z') {
        const int offsetHours = number(text, at + 1, 2);
        const int offsetRest = number(text, at + 4, 2);
        if (offsetHours > 23 || offsetRest > 59) {
            fail(DesktopAccountError::invalidResponse);
        }
        offsetMinutes = (offsetHours * 60 + offsetRest) * (text[at] == '-' ? -1 : 1);
    }
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                           std::chrono::day(unsigned(day))};
    // date.ok() refuses a thirteenth month or a 30th of February, year 0 is refused, and a second
    // of 60 is refused as well.
    if (year < 1 || !date.ok() || hour > 23 || minute > 59 || second > 59) {
        fail(DesktopAccountError::invalidResponse);
    }
    // Milliseconds reach every year the text can write; the clock does not.
    const std::chrono::sys_time<std::chrono::milliseconds> instant =
        std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute - offsetMinutes) +
        std::chrono::seconds(second) + std::chrono::milliseconds(milliseconds);
    if (instant < earliestHeld || instant > latestHeld) {
        fail(DesktopAccountError::invalidResponse);
    }
    return instant;
}

bool matchesWhole(std::string_view text, std::string_view pattern) {
    // Invalid UTF-8 counts as a non-match, not an error.
    if (!isValidUtf8(text)) {
        return false;
    }
    // \A and \z anchor the pattern to the whole text, and the group keeps any alternation inside
    // both anchors, so find() succeeds only on a full match.
    const std::string whole = "\\A(?:" + std::string(pattern) + ")\\z";
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(whole.data(), int32_t(whole.size()))), 0, where, status));
    if (U_FAILURE(status)) {
        throw std::invalid_argument("the regular expression does not compile");
    }
    const icu::UnicodeString subject = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(subject, status));
    if (U_FAILURE(status)) {
        throw std::runtime_error("the regular expression cannot be matched");
    }
    const bool found = matcher->find(status);
    if (U_FAILURE(status)) {
        throw std::runtime_error("the regular expression cannot be matched");
    }
    return found;
}

}  // namespace talvo::DesktopAccount
