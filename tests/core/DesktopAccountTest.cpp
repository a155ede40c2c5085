/*
 * Checks how DesktopAccount verifies a signed account-status answer against a fixed trust record,
 * the nonce that was sent, an optional expected binding and a clock instant. The verify helpers
 * sign a JSON payload with a shared test key, wrap it in an envelope and pass its bytes on. Each
 * case starts from the document accountDocument builds around now and changes a few members, then
 * checks which error wins. Opening the envelope reports DesktopUpdateError, a wrong JSON shape
 * throws json::exception, and content faults report DesktopAccountError.
 */
#include "core/DesktopAccount.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/DesktopAccountError.hpp"
#include "core/DesktopUpdateError.hpp"
#include "tests/support/DesktopAccountTesting.hpp"
#include "tests/support/DesktopUpdateTesting.hpp"
#include "tests/support/TestSigningKey.hpp"

namespace talvo {
namespace {

using nlohmann::json;
using Error = DesktopAccountError;
using namespace std::chrono_literals;
using namespace std::chrono;
using test::accountErrorOf;
using test::accountTimestamp;

// The envelope must name this key ID for trust() to accept it.
constexpr std::string_view keyID = "talvo-update-test-key-2026-01-0001";
constexpr std::string_view nonce = "0123456789abcdef0123456789abcdef";
// The document's times are set relative to this instant, and it is the default clock reading in
// verify.
const sys_seconds now = sys_days(2026y / 1 / 2) + 3h + 4min + 5s;

const test::TestSigningKey& key() {
    // A 2048-bit test key, shared by every helper so that the envelope's signature and the trust's
    // public key belong together.
    return test::TestSigningKey::ofBits(2048);
}

const DesktopUpdateTrust& trust() {
    // Built once; its public key is key()'s DER, so envelopes signed by key() under keyID open.
    static const DesktopUpdateTrust value{"macos-x86_64", "stable",
                                          *Url::parse("https://updates.example.com/v1/updates/macos-x86_64/stable"),
                                          std::string(keyID), key().publicKeyDER()};
    return value;
}

json document() {
    return test::accountDocument(nonce, now);
}

DesktopAccountStatus verify(const std::string& payload, std::string_view sent = nonce,
                            const std::optional<DesktopAccountBinding>& binding = std::nullopt,
                            system_clock::time_point at = now) {
    // Signs the payload text under keyID, serializes the envelope and verifies its bytes.
    return DesktopAccount::verify(viewOf(key().envelope(keyID, payload).dump()), trust(), sent, binding, at);
}

DesktopAccountStatus verify(const json& payload, std::string_view sent = nonce,
                            const std::optional<DesktopAccountBinding>& binding = std::nullopt,
                            system_clock::time_point at = now) {
    return verify(payload.dump(), sent, binding, at);
}

TEST(DesktopAccount, AddressesOnTheServiceHost) {
    // All three addresses use https on serviceHost.
    const std::string host(serviceHost());
    EXPECT_EQ(DesktopAccount::website().text(), "https://" + host + "/talvo-ip.html");
    EXPECT_EQ(DesktopAccount::statusEndpoint().text(), "https://" + host + "/v1/network-account");
    EXPECT_EQ(DesktopAccount::tokenEndpoint().text(), "https://" + host + "/v1/auth/network-token");
}

TEST(DesktopAccount, VerifiesAGenuineFreshAnswer) {
    const DesktopAccountBinding identity{"tok_2026:a.b-c", "svc.main"};
    // The default document has registration verified 3600 s before now, credential expiry 86400 s
    // after it, and validity ending 50 s after it, as checked below.
    const DesktopAccountStatus status = verify(document(), nonce, identity);
    EXPECT_EQ(status.binding, identity);
    EXPECT_EQ(status.loginUsername, "lin@example.com");
    EXPECT_EQ(status.registrationVerifiedAt, now - 3600s);
    EXPECT_EQ(status.credentialExpiresAt, now + 86400s);
    EXPECT_EQ(status.validUntil, now + 50s);

    json anonymous = document();
    // A null login name is accepted and reads as no name; leaving the member out is refused (see
    // "no login_username").
    anonymous["login_username"] = nullptr;
    EXPECT_EQ(verify(anonymous).loginUsername, std::nullopt);
}

// Which fault decides: the steps run in a fixed order and the first failing
// one ends the check.
TEST(DesktopAccount, FaultsAndTheOrderInWhichTheyWin) {
    // Puts valid_until one second before now, which fails freshness.
    const auto stale = [](json& d) { d["valid_until"] = accountTimestamp(now - 1s); };
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::optional<Error> error;  // none: the JSON reader's or decoder's error
        std::optional<DesktopAccountBinding> binding = std::nullopt;
    };
    // Traced through the first cases: a wrong schema beats an identity change and staleness, and
    // an identity mismatch with the expected binding beats both staleness and a bad login name.
    // The remaining cases each carry a single fault.
    const Case cases[] = {
        {"schema over identity and staleness",
         [&](json& d) {
             d["schema"] = "talvo.network-account/v2";
             stale(d);
         },
         Error::invalidResponse, DesktopAccountBinding{"tok_other", "svc.main"}},
        {"identity over staleness", stale, Error::identityChanged, DesktopAccountBinding{"tok_2026:a.b-c", "svc.other"}},
        {"identity over a bad login name", [](json& d) { d["login_username"] = " "; }, Error::identityChanged,
         DesktopAccountBinding{"tok_other", "svc.main"}},
        {"stale", stale, Error::stale},
        {"client id", [](json& d) { d["client_id"] = "talvo-network-mobile"; }, Error::invalidResponse},
        {"service schema version", [](json& d) { d["service"]["schema_version"] = "v0.2.0"; }, Error::invalidResponse},
        {"revision 2", [](json& d) { d["service"]["revision"] = 2; }, Error::invalidResponse},
        {"term verified", [](json& d) { d["service"]["term"]["status"] = "VERIFIED"; }, Error::invalidResponse},
        {"usage known", [](json& d) { d["service"]["usage"]["status"] = "KNOWN"; }, Error::invalidResponse},
        {"token id", [](json& d) { d["token_id"] = "9tok"; }, Error::invalidResponse},
        {"service id", [](json& d) { d["service"]["service_id"] = "sv"; }, Error::invalidResponse},
        {"starts_at with a timestamp", [](json& d) { d["service"]["term"]["starts_at"] = accountTimestamp(now); },
         Error::invalidResponse},
        {"used_bytes with a number", [](json& d) { d["service"]["usage"]["used_bytes"] = 0; }, Error::invalidResponse},
        // A null-only member with a value is found while decoding, before a
        // later member is missed.
        {"starts_at before a missing usage",
         [](json& d) {
             // expires_at must be null; the text "x" is caught while decoding, so the answer is
             // invalidResponse rather than the missing-usage exception.
             d["service"]["term"]["expires_at"] = "x";
             d["service"].erase("usage");
         },
         Error::invalidResponse},
        {"payload an array", [](json& d) { d = json::array({d}); }, Error::invalidResponse},
        {"no login_username", [](json& d) { d.erase("login_username"); }, Error::invalidResponse},
        {"missing usage", [](json& d) { d["service"].erase("usage"); }, std::nullopt},
        {"missing period_ends_at", [](json& d) { d["service"]["usage"].erase("period_ends_at"); }, std::nullopt},
        {"revision as text", [](json& d) { d["service"]["revision"] = "1"; }, std::nullopt},
        {"login name a number", [](json& d) { d["login_username"] = 7; }, std::nullopt},
        {"payload a scalar", [](json& d) { d = "text"; }, std::nullopt},
    };
    for (const Case& c : cases) {
        json changed = document();
        c.change(changed);
        if (c.error) {
            EXPECT_EQ(accountErrorOf([&] { verify(changed, nonce, c.binding); }), c.error) << c.name;
        } else {
            EXPECT_THROW(verify(changed, nonce, c.binding), json::exception) << c.name;
        }
    }
    // The envelope is opened before anything else.
    EXPECT_EQ(test::updateErrorOf([] {
                  // Signing under an unknown key ID makes the envelope fail with an update error
                  // before the account rules run.
                  DesktopAccount::verify(viewOf(key().envelope("another-key", document().dump()).dump()), trust(),
                                         nonce, std::nullopt, now);
              }),
              DesktopUpdateError::invalidResponse);
}

TEST(DesktopAccount, NonceForms) {
    // The echoed nonce must equal the sent one exactly. It takes 32 lowercase hex characters, so
    // uppercase fails even when sent that way, and 31 or 33 characters fail.
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    struct Case {
        std::string sent;
        std::string echoed;
        bool accepted;
    };
    const Case cases[] = {
        {std::string(nonce), std::string(nonce), true},
        {upper, upper, false},
        {std::string(nonce.substr(1)), std::string(nonce.substr(1)), false},
        {std::string(nonce) + "0", std::string(nonce) + "0", false},
        {std::string(nonce), "fedcba9876543210fedcba9876543210", false},
        {std::string(nonce), upper, false},
    };
    for (const Case& c : cases) {
        json changed = document();
        changed["request_nonce"] = c.echoed;
        EXPECT_EQ(accountErrorOf([&] { verify(changed, c.sent); }),
                  c.accepted ? std::nullopt : std::optional(Error::invalidResponse))
            << c.sent << " / " << c.echoed;
    }
}

TEST(DesktopAccount, LoginNames) {
    // Login names are measured in UTF-16 units: this character counts as one, the emoji as two.
    const std::string bmp = "名";  // one UTF-16 unit
    const std::string astral = "😀";  // two UTF-16 units
    struct Case {
        const char* name;
        std::string login;
        bool accepted;
    };
    // The name is returned as given, surrounding spaces included, and those spaces count toward
    // the limit. For example, 1 + 254 + 1 = 256 units pass, 257 fail, and 128 emoji are exactly
    // 256 units. A name that is empty or only whitespace fails, as does one holding a tab, DEL or
    // zero-width joiner.
    const Case cases[] = {
        {"spaces around", "  lin  ", true},
        {"spaces only", "   ", false},
        {"line breaks only", "\n\r\n", false},
        {"256 units with spaces", " " + std::string(254, 'a') + " ", true},
        {"257 units with spaces", " " + std::string(255, 'a') + " ", false},
        {"128 astral", [&] { std::string s; for (int i = 0; i < 128; ++i) s += astral; return s; }(), true},
        {"256 units and one astral", std::string(255, 'a') + astral, false},
        {"CJK", bmp + bmp, true},
        {"a tab inside", "lin\tchen", false},
        {"a leading tab", "\tlin", false},
        {"a zero-width joiner", "lin\u200dchen", false},
        {"a DEL", "lin\x7f", false},
        {"an empty text", "", false},
    };
    for (const Case& c : cases) {
        json changed = document();
        changed["login_username"] = c.login;
        if (c.accepted) {
            EXPECT_EQ(verify(changed).loginUsername, c.login) << c.name;
        } else {
            EXPECT_EQ(accountErrorOf([&] { verify(changed); }), Error::invalidResponse) << c.name;
        }
    }
}

TEST(DesktopAccount, Timestamps) {
    const auto day = sys_days(2026y / 1 / 2);
    struct Case {
        std::string text;
        std::optional<sys_time<milliseconds>> instant;
    };
    // A timestamp needs an uppercase T and Z, an offset with a colon, and a real calendar day
    // including leap days. A fraction of 1 to 7 digits is cut to milliseconds, so .1234567 gives
    // 123 ms and .9999999 gives 999 ms. An offset is subtracted, so +08:00 takes off 8 h and
    // -01:30 adds 1 h 30 min.
    const Case cases[] = {
        {"2026-01-02T03:04:05Z", day + 3h + 4min + 5s},
        {"2026-01-02T03:04:05.1234567+08:00", day + 3h + 4min + 5s + 123ms - 8h},
        {"2026-01-02T03:04:05.9999999-01:30", day + 3h + 4min + 5s + 999ms + 1h + 30min},
        {"2026-01-02T03:04:05.5Z", day + 3h + 4min + 5s + 500ms},
        {"2024-02-29T00:00:00Z", sys_days(2024y / 2 / 29)},
        {"2026-01-02T03:04:05.12345678Z", std::nullopt},
        {"2026-01-02T03:04:05.Z", std::nullopt},
        {"2026-01-02t03:04:05Z", std::nullopt},
        {"2026-01-02T03:04:05z", std::nullopt},
        {"2026-01-02T03:04:05+0800", std::nullopt},
        {"2026-01-02T03:04:05", std::nullopt},
        {"2026-01-02 03:04:05Z", std::nullopt},
        {"2026-02-30T03:04:05Z", std::nullopt},
        {"2025-02-29T03:04:05Z", std::nullopt},
        {"2026-13-02T03:04:05Z", std::nullopt},
        {"2026-00-02T03:04:05Z", std::nullopt},
        {"2026-01-00T03:04:05Z", std::nullopt},
        {"2026-01-02T24:00:00Z", std::nullopt},
        {"2026-01-02T03:60:05Z", std::nullopt},
        {"2026-01-02T03:04:60Z", std::nullopt},
        {"2026-01-02T03:04:05+24:00", std::nullopt},
        {"2026-01-02T03:04:05+08:60", std::nullopt},
        {"0000-01-02T03:04:05Z", std::nullopt},
        {"２026-01-02T03:04:05Z", std::nullopt},
        {" 2026-01-02T03:04:05Z", std::nullopt},
        {"2026-01-02T03:04:05Z\n", std::nullopt},
    };
    for (const Case& c : cases) {
        if (c.instant) {
            EXPECT_EQ(DesktopAccount::parseTimestamp(c.text), *c.instant) << c.text;
        } else {
            EXPECT_EQ(accountErrorOf([&] { DesktopAccount::parseTimestamp(c.text); }), Error::invalidResponse)
                << c.text;
        }
    }
    // In the document, every one of the five is read.
    for (const char* member : {"issued_at", "valid_until", "credential_expires_at"}) {
        json changed = document();
        changed[member] = "2026-02-30T03:04:05Z";
        EXPECT_EQ(accountErrorOf([&] { verify(changed); }), Error::invalidResponse) << member;
    }
    for (const char* member : {"registration_verified_at", "observed_at"}) {
        json changed = document();
        changed["service"][member] = "2026-01-02T03:04:05";
        EXPECT_EQ(accountErrorOf([&] { verify(changed); }), Error::invalidResponse) << member;
    }
    // Dates are read with their fraction and offset.
    json offset = document();
    // At +08:00, 10:04:05.25 is 02:04:05.25 in UTC, which is 1 h before now plus 250 ms.
    offset["service"]["registration_verified_at"] = "2026-01-02T10:04:05.25+08:00";
    EXPECT_EQ(verify(offset).registrationVerifiedAt, now - 1h + 250ms);
}

// The system clock's nanoseconds hold 1677-09-21T00:12:43.145224192Z to
// 2262-04-11T23:47:16.854775807Z. A time the text can write beyond that is
// unreadable at its place among the five; one just inside is read as ever.
TEST(DesktopAccount, TimesAtTheEndsOfTheClock) {
    // The clock starts at .145224192 s, so .146 is the first whole millisecond it holds. It ends
    // at .854775807 s, so .854 is the last.
    const auto firstHeld = sys_days(1677y / 9 / 21) + 12min + 43s + 146ms;
    const auto lastHeld = sys_days(2262y / 4 / 11) + 23h + 47min + 16s + 854ms;
    // Writes the member at the top when the document has it there, and otherwise under service.
    const auto set = [](json& d, const char* member, const std::string& text) {
        (d.contains(member) ? d[member] : d["service"][member]) = text;
    };
    constexpr std::array<const char*, 5> members = {"issued_at", "valid_until", "credential_expires_at",
                                                    "registration_verified_at", "observed_at"};
    // The five in the reading's order; a null one keeps the document's own.
    const auto times = [&](std::array<const char*, 5> texts) {
        return [=](json& d) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (texts[i] != nullptr) {
                    set(d, members[i], texts[i]);
                }
            }
        };
    };
    const auto justInside = [&](json& d) {
        set(d, "registration_verified_at", "1677-09-21T00:12:43.146Z");
        set(d, "credential_expires_at", "2262-04-11T23:47:16.854Z");
    };
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::optional<Error> error;
        system_clock::time_point at = now;
    };
    // An offset is applied before the range check. Shifting 23:47:16 back by -00:01 lands past the
    // end, and shifting 00:13:43.145 by +00:01 lands at 00:12:43.145, just before the start.
    std::vector<Case> cases = {
        {"registration_verified_at in 1013", [&](json& d) { set(d, "registration_verified_at", "1013-01-01T03:04:05Z"); },
         Error::invalidResponse},
        {"issued_at in 0001", [&](json& d) { set(d, "issued_at", "0001-01-01T00:00:00Z"); }, Error::invalidResponse},
        {"credential_expires_at in 9999", [&](json& d) { set(d, "credential_expires_at", "9999-12-31T23:59:59.999Z"); },
         Error::invalidResponse},
        {"an offset that carries verified past the end",
         [&](json& d) { set(d, "registration_verified_at", "2262-04-11T23:47:16.000-00:01"); }, Error::invalidResponse},
        {"an offset that carries verified before the start",
         [&](json& d) { set(d, "registration_verified_at", "1677-09-21T00:13:43.145+00:01"); }, Error::invalidResponse},
        // Unreadable comes before stale, in the reading's order.
        {"observed_at beyond the end of a stale answer",
         [&](json& d) {
             set(d, "valid_until", accountTimestamp(now - 1s));
             set(d, "observed_at", "2262-04-11T23:47:17Z");
         },
         Error::invalidResponse},
        {"verified and expires just inside", justInside, std::nullopt},
        // now + 5 s is past the clock's end.
        {"a whole answer in the clock's last second",
         times({"2262-04-11T23:47:16.800Z", "2262-04-11T23:47:16.854Z", "2262-04-11T23:47:16.854Z",
                "2262-04-11T23:47:16Z", "2262-04-11T23:47:16.854Z"}),
         std::nullopt, sys_days(2262y / 4 / 11) + 23h + 47min + 16s},
        {"a whole answer at the clock's first instant",
         times({"1677-09-21T00:12:43.146Z", "1677-09-21T00:13:43.146Z", nullptr, "1677-09-21T00:12:43.146Z",
                "1677-09-21T00:12:43.146Z"}),
         std::nullopt, system_clock::time_point::min()},
    };
    // The first millisecond and the first whole second out of reach on each
    // side, for each of the five.
    for (const char* member : members) {
        // On each side, these are the first millisecond out of range and the first whole second
        // out of range.
        for (const char* text : {"1677-09-21T00:12:43.145Z", "1677-09-21T00:12:43Z", "2262-04-11T23:47:16.855Z",
                                 "2262-04-11T23:47:17Z"}) {
            cases.push_back({member, [=](json& d) { set(d, member, text); }, Error::invalidResponse});
        }
    }
    for (const Case& c : cases) {
        json changed = document();
        c.change(changed);
        EXPECT_EQ(accountErrorOf([&] { verify(changed, nonce, std::nullopt, c.at); }), c.error)
            << c.name << ": " << changed.dump();
    }
    json edges = document();
    justInside(edges);
    const DesktopAccountStatus status = verify(edges);
    EXPECT_EQ(status.registrationVerifiedAt, firstHeld);
    EXPECT_EQ(status.credentialExpiresAt, lastHeld);
    // Seven fraction digits are truncated, so .8549999 reads as .854, not .855, and the value
    // stays in range.
    EXPECT_EQ(DesktopAccount::parseTimestamp("2262-04-11T23:47:16.8549999Z"), lastHeld);
}

TEST(DesktopAccount, FreshnessAtItsEdges) {
    struct Case {
        const char* name;
        seconds issued, valid, expires, verified, observed;  // relative to now
        bool fresh;
    };
    // Taken together, the cases fix these rules. issued_at may be at most 5 s after now, and
    // valid_until must be after now. valid_until must also be after issued_at but no more than 60
    // s later. Expiry may not come before valid_until, observed_at may not come before
    // registration_verified_at, and observed_at may be at most 5 s after issued_at.
    const Case cases[] = {
        {"issued now + 5 s", 5s, 50s, 60s, -60s, 5s, true},
        {"issued now + 6 s", 6s, 50s, 60s, -60s, 6s, false},
        {"valid exactly now", -50s, 0s, 60s, -60s, -50s, false},
        {"valid 1 s after now", -50s, 1s, 60s, -60s, -50s, true},
        {"valid exactly 60 s after issued", -10s, 50s, 60s, -60s, -10s, true},
        {"valid 61 s after issued", -11s, 50s, 60s, -60s, -11s, false},
        {"valid equal to issued", 1s, 1s, 60s, -60s, 1s, false},
        {"expires equal to valid", -10s, 50s, 50s, -60s, -10s, true},
        {"expires before valid", -10s, 50s, 49s, -60s, -10s, false},
        {"observed equal to verified", -10s, 50s, 60s, -20s, -20s, true},
        {"observed before verified", -10s, 50s, 60s, -20s, -21s, false},
        {"observed issued + 5 s", -10s, 50s, 60s, -60s, -5s, true},
        {"observed issued + 6 s", -10s, 50s, 60s, -60s, -4s, false},
    };
    for (const Case& c : cases) {
        json changed = document();
        changed["issued_at"] = accountTimestamp(now + c.issued);
        changed["valid_until"] = accountTimestamp(now + c.valid);
        changed["credential_expires_at"] = accountTimestamp(now + c.expires);
        changed["service"]["registration_verified_at"] = accountTimestamp(now + c.verified);
        changed["service"]["observed_at"] = accountTimestamp(now + c.observed);
        // Every breach of these windows is reported as stale.
        EXPECT_EQ(accountErrorOf([&] { verify(changed); }), c.fresh ? std::nullopt : std::optional(Error::stale))
            << c.name;
    }
}

}  // namespace
}  // namespace talvo
