/*
 * Checks the rules a stored account credential keeps: the token's length and characters, the
 * identifier rule it shares with the binding, and the encoded record's round trip and refusals.
 * Each call runs through accountErrorOf, and its optional result is compared with the expected
 * DesktopAccountError; an empty result means the input was accepted. Content faults surface as
 * account errors, while a record whose JSON shape is wrong throws the JSON library's own
 * exception.
 */
#include "core/DesktopAccountCredential.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/DesktopAccountError.hpp"
#include "core/Text.hpp"
#include "tests/support/DesktopAccountTesting.hpp"

namespace talvo {
namespace {

using nlohmann::json;
using test::accountErrorOf;
using test::testToken;

// Its identifiers use a colon, dot, underscore and hyphen, all of which the identifier rule below
// accepts.
const DesktopAccountBinding binding{"tok_01:a.b-c", "svc.main"};

TEST(DesktopAccountCredential, TokenForm) {
    const std::string prefix(DesktopAccount::tokenPrefix());
    // The token is split into this six-character prefix and a body; body42 is 7 chosen characters
    // plus 35 fillers, 42 in all.
    ASSERT_EQ(prefix.size(), 6u);
    // The two case-changed cases at the end only differ from the prefix if it holds a letter. Each
    // one is accepted only when changing the case left the prefix as it was, so case must match
    // exactly.
    ASSERT_NE(asciiUppercase(prefix), asciiLowercase(prefix)) << "the case test needs a letter in the prefix";
    const std::string body42 = "Az09_.-" + std::string(35, 'x');
    struct Case {
        std::string token;
        bool valid;
    };
    // Lengths 41 and 507 are refused, while 42 and 506 pass. The body takes letters, digits,
    // underscore, dot and hyphen, so a space, plus, slash, non-ASCII byte, leading space or
    // trailing newline each fails.
    const Case cases[] = {
        {testToken(41), false},
        {testToken(42), true},
        {prefix + body42, true},
        {testToken(506), true},
        {testToken(507), false},
        {prefix + body42 + " ", false},
        {prefix + "a b" + body42, false},
        {prefix + "+" + body42, false},
        {prefix + "/" + body42, false},
        {prefix + "é" + body42, false},
        {prefix + body42 + "\n", false},
        {" " + prefix + body42, false},
        {asciiUppercase(prefix) + body42, asciiUppercase(prefix) == prefix},
        {asciiLowercase(prefix) + body42, asciiLowercase(prefix) == prefix},
        {body42 + "abcdef", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // Every refused form reports invalidCredential, never another error.
        const auto error = accountErrorOf([&] { DesktopAccount::validateToken(c.token); });
        EXPECT_EQ(error, c.valid ? std::nullopt : std::optional(DesktopAccountError::invalidCredential)) << c.token;
    }
}

TEST(DesktopAccountCredential, IdentifierRuleAndItsOrder) {
    struct Case {
        std::string identifier;
        bool valid;
    };
    // Identifiers run 3 to 128 characters and begin with an ASCII letter. "a" plus 127 nines makes
    // 128 and passes, while 129 fails.
    const Case cases[] = {
        {"ab", false},          {"abc", true},         {"a" + std::string(127, '9'), true},
        {"a" + std::string(128, '9'), false},          {"1bc", false},
        {"_bc", false},         {"-bc", false},        {":bc", false},
        {"a:b.c_d-e", true},    {"Zz9", true},         {"ab c", false},
        {"abc\n", false},       {"abç", false},
    };
    for (const Case& c : cases) {
        // A bad identifier is invalidResponse, whether it is the token ID or the service ID.
        const auto expected = c.valid ? std::nullopt : std::optional(DesktopAccountError::invalidResponse);
        EXPECT_EQ(accountErrorOf([&] { DesktopAccountBinding::validate(c.identifier, "svc"); }), expected)
            << c.identifier;
        EXPECT_EQ(accountErrorOf([&] { DesktopAccountBinding::validate("tok", c.identifier); }), expected)
            << c.identifier;
        // Stored as given; only the credential checks.
        const DesktopAccountBinding unchecked{c.identifier, "svc"};
        // Building a credential rechecks the binding and fails with the same error as validate.
        EXPECT_EQ(accountErrorOf([&] { DesktopAccountCredential(testToken(), unchecked); }), expected)
            << c.identifier;
    }
    // A bad token is reported before bad identifiers.
    EXPECT_EQ(accountErrorOf([&] { DesktopAccountCredential("token", {"1", "2"}); }),
              DesktopAccountError::invalidCredential);
}

TEST(DesktopAccountCredential, RecordRoundTripsWithTheSlashEscaped) {
    const DesktopAccountCredential credential(testToken(60, '.'), binding);
    const Bytes record = credential.encoded();
    const std::string text = textOf(record);
    // Encoding writes the schema's slash as an escaped slash and emits compact JSON with no spaces
    // or newlines.
    EXPECT_NE(text.find(R"("talvo.desktop-account-credential\/v1")"), std::string::npos) << text;
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(DesktopAccountCredential::decode(record), credential);

    // Another writer: a plain slash, members in another order, an extra one.
    const std::string other = R"({"binding":{"serviceID":"svc.main","tokenID":"tok_01:a.b-c"},"extra":1,"token":")" +
                              credential.token() + R"(","schema":"talvo.desktop-account-credential/v1"})";
    // Decoding accepts a plain slash, any member order, and unknown members.
    EXPECT_EQ(DesktopAccountCredential::decode(viewOf(other)), credential);
}

TEST(DesktopAccountCredential, RecordsThatAreRefused) {
    const auto record = [](const json& value) { return bytesOf(value.dump()); };
    const json valid = {{"schema", "talvo.desktop-account-credential/v1"},
                        {"token", testToken()},
                        {"binding", {{"tokenID", "tok"}, {"serviceID", "svc"}}}};

    // Padded with spaces to the limit and one byte past it.
    std::string atLimit = valid.dump();
    // The spaces go in after the opening brace, where JSON allows whitespace, so the record is
    // exactly 65536 bytes and still valid.
    atLimit.insert(1, 65536 - atLimit.size(), ' ');
    EXPECT_NO_THROW(DesktopAccountCredential::decode(viewOf(atLimit)));
    // insert also changes atLimit, so the record is 65537 bytes. That is refused as
    // invalidCredential even though its JSON is well formed.
    const std::string overLimit = atLimit.insert(1, " ");
    EXPECT_EQ(accountErrorOf([&] { DesktopAccountCredential::decode(viewOf(overLimit)); }),
              DesktopAccountError::invalidCredential);

    struct Case {
        const char* name;
        std::function<void(json&)> change;
        DesktopAccountError error;
    };
    // A schema or token fault is a credential fault, while a bad identifier keeps the binding
    // rule's invalidResponse.
    const Case cases[] = {
        {"another schema", [](json& r) { r["schema"] = "talvo.desktop-account-credential/v2"; },
         DesktopAccountError::invalidCredential},
        {"token out of form", [](json& r) { r["token"] = testToken(41); }, DesktopAccountError::invalidCredential},
        {"bad service id", [](json& r) { r["binding"]["serviceID"] = "9svc"; }, DesktopAccountError::invalidResponse},
    };
    for (const Case& c : cases) {
        json changed = valid;
        c.change(changed);
        EXPECT_EQ(accountErrorOf([&] { DesktopAccountCredential::decode(record(changed)); }), c.error) << c.name;
    }

    // A missing member, a null token or an array root is a shape fault. Each one surfaces as
    // json::exception rather than as an account error.
    const std::function<void(json&)> unreadable[] = {
        [](json& r) { r.erase("binding"); },
        [](json& r) { r["binding"].erase("serviceID"); },
        [](json& r) { r["token"] = nullptr; },
        [](json& r) { r = json::array(); },
    };
    for (const auto& change : unreadable) {
        json changed = valid;
        change(changed);
        EXPECT_THROW(DesktopAccountCredential::decode(record(changed)), json::exception) << changed.dump();
    }
    EXPECT_THROW(DesktopAccountCredential::decode(viewOf("not json")), json::exception);
}

}  // namespace
}  // namespace talvo
