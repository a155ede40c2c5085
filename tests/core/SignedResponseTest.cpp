/*
 * Tests how DesktopUpdate::openSignedResponse and DesktopUpdate::verifySignature check a signed
 * update response. openSignedResponse takes the envelope text, an expected key id and a DER public
 * key, and returns the payload bytes only when every check passes. Most cases start from an
 * envelope signed by the shared 2048-bit test key, change one thing, and compare the
 * DesktopUpdateError that updateErrorOf recovers. The tests fix the order of the checks. Size and
 * an empty key id come first as invalidTrust, then JSON shape errors as json::exception, then
 * member values as invalidResponse, and last the signature as signatureFailed. The built-in trust
 * and its parser are checked at the end, and a parse failure there must end the process.
 */
#include "core/SignedResponse.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/DesktopUpdateError.hpp"
#include "core/DesktopUpdateTrust.hpp"
#include "core/Text.hpp"
#include "tests/support/DesktopUpdateTesting.hpp"
#include "tests/support/TestSigningKey.hpp"

namespace talvo {
namespace {

using nlohmann::json;
using test::TestSigningKey;
using test::updateErrorOf;

// The same id is written into each envelope and expected by open. It contains letters, so the
// upper-cased copy in the ordering test really differs from it.
constexpr std::string_view keyID = "talvo-update-test-key-2026-01-0001";
// The payload is compact JSON text. Re-serialising it with indentation therefore gives different
// bytes, which the re-spaced case needs so that the signature no longer matches.
constexpr std::string_view payload = R"({"schema":"talvo.desktop-update/v1","release":null})";

// Every envelope and signature in the helpers and cases comes from this one 2048-bit key, the
// smallest size the key-size test accepts.
const TestSigningKey& key() {
    return TestSigningKey::ofBits(2048);
}

// Serialises the envelope and opens it against the test key's DER. By default it expects the same
// key id that signed it, so an unchanged envelope opens.
Bytes open(const json& envelope, std::string_view expectedKeyID = keyID) {
    const std::string text = envelope.dump();
    return DesktopUpdate::openSignedResponse(viewOf(text), expectedKeyID, key().publicKeyDER());
}

TEST(SignedResponse, ReturnsThePayloadExactlyAsSigned) {
    // textOf compares bytes, so the payload must come back exactly as signed, with nothing
    // re-encoded or reformatted.
    EXPECT_EQ(textOf(open(key().envelope(keyID, payload))), payload);

    // Members may stand in any order, and others are ignored.
    json envelope = key().envelope(keyID, payload);
    // The extra member here holds a different value from the one in the hand-written text. The
    // signature covers only the payload, so neither value matters.
    envelope["note"] = {1, 2, 3};
    // The text is built by hand because nlohmann::json stores objects in sorted key order, so dump
    // could never put "signature" first.
    std::string reordered = R"({"signature":)" + envelope["signature"].dump() + R"(,"payload":)" +
                            envelope["payload"].dump() + R"(,"key_id":)" + envelope["key_id"].dump() +
                            R"(,"algorithm":"RS256","schema":"talvo.signed-response/v1","note":[1]})";
    EXPECT_EQ(textOf(DesktopUpdate::openSignedResponse(viewOf(reordered), keyID, key().publicKeyDER())), payload);
}

TEST(SignedResponse, EmptyPayloadIsZeroBytes) {
    // An empty payload encodes to an empty base64 string and opens to zero bytes, not to an error.
    EXPECT_TRUE(open(key().envelope(keyID, "")).empty());
}

// Each row corrupts one member of a fresh envelope. Shape faults such as padding, whitespace,
// alphabet, letter case or schema version give invalidResponse. Content that decodes cleanly but
// does not verify gives signatureFailed.
TEST(SignedResponse, JudgesMembersInOrder) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        DesktopUpdateError expected;
    };
    const Case cases[] = {
        {"schema of another version", [](json& e) { e["schema"] = "talvo.signed-response/v2"; },
         DesktopUpdateError::invalidResponse},
        {"algorithm in lower case", [](json& e) { e["algorithm"] = "rs256"; }, DesktopUpdateError::invalidResponse},
        {"key id in another case", [](json& e) { e["key_id"] = asciiUppercase(keyID); },
         DesktopUpdateError::invalidResponse},
        {"payload with a line break",
         [](json& e) {
             // Inserts a line break after eight characters of the base64 payload. The decoder must
             // refuse the whitespace rather than skip it.
             std::string text = e["payload"];
             e["payload"] = text.substr(0, 8) + "\n" + text.substr(8);
         },
         DesktopUpdateError::invalidResponse},
        {"payload without padding", [](json& e) { e["payload"] = base64Encode(viewOf("ab")).substr(0, 3); },
         DesktopUpdateError::invalidResponse},
        {"payload in base64url", [](json& e) { e["payload"] = "-_-_"; }, DesktopUpdateError::invalidResponse},
        {"signature with a space", [](json& e) { e["signature"] = " " + e["signature"].get<std::string>(); },
         DesktopUpdateError::invalidResponse},
        {"signature without padding",
         [](json& e) {
             // A 256-byte signature is 85 full base64 groups plus one byte, which ends in "==".
             // Cutting at the first '=' leaves 342 characters that have no padding.
             std::string text = e["signature"];
             e["signature"] = text.substr(0, text.find('='));
         },
         DesktopUpdateError::invalidResponse},
        {"signature of other bytes", [](json& e) { e["signature"] = base64Encode(key().sign(viewOf("other"))); },
         DesktopUpdateError::signatureFailed},
        {"signature one byte short",
         [](json& e) {
             // Dropping one byte leaves 255 bytes, which are exactly 85 groups with no padding.
             // The base64 stays well formed, so the failure happens at verification.
             Bytes signature = *base64Decode(e["signature"].get<std::string>());
             signature.pop_back();
             e["signature"] = base64Encode(signature);
         },
         DesktopUpdateError::signatureFailed},
        {"signature empty", [](json& e) { e["signature"] = ""; }, DesktopUpdateError::signatureFailed},
        {"payload re-spaced after signing",
         [](json& e) { e["payload"] = base64Encode(viewOf(json::parse(payload).dump(2))); },
         DesktopUpdateError::signatureFailed},
        // With several faults the first in order decides.
        {"wrong schema and wrong signature",
         [](json& e) {
             // The schema is judged before the signature, so the empty signature is never reached.
             e["schema"] = "x";
             e["signature"] = "";
         },
         DesktopUpdateError::invalidResponse},
        {"wrong algorithm and wrong key id",
         [](json& e) {
             // Both faults produce invalidResponse, so this row pins the error kind but not which
             // of the two members was read first.
             e["algorithm"] = "RS512";
             e["key_id"] = "other";
         },
         DesktopUpdateError::invalidResponse},
    };
    for (const Case& c : cases) {
        // Each case gets a freshly signed envelope, so changes from one row never carry into the
        // next.
        json envelope = key().envelope(keyID, payload);
        c.change(envelope);
        EXPECT_EQ(updateErrorOf([&] { open(envelope); }), c.expected) << c.name;
    }
}

// Envelopes that are not a JSON object with the expected member types throw the JSON library's own
// exception, not a DesktopUpdateError.
TEST(SignedResponse, UnreadableEnvelopeIsTheJsonReadersError) {
    struct Case {
        const char* name;
        std::string text;
    };
    // Each of these three copies is valid apart from one member, which is missing, null or of the
    // wrong type.
    json withoutSignature = key().envelope(keyID, payload);
    withoutSignature.erase("signature");
    json nullSignature = key().envelope(keyID, payload);
    nullSignature["signature"] = nullptr;
    json numericSchema = key().envelope(keyID, payload);
    // The value 1 is both the wrong type and the wrong schema. The json::exception expected below
    // shows that the type read comes before the value check.
    numericSchema["schema"] = 1;
    const Case cases[] = {
        {"not JSON", "talvo"},
        {"an array", "[]"},
        {"a string", R"("talvo.signed-response/v1")"},
        {"no signature member", withoutSignature.dump()},
        {"null signature", nullSignature.dump()},
        // A wrong type is read before the wrong value of another member.
        {"schema not a string", numericSchema.dump()},
        {"invalid UTF-8", "{\"schema\":\"\xff\"}"},
    };
    for (const Case& c : cases) {
        // json::exception is the library's base class, so this one expectation covers both parse
        // errors and type errors.
        EXPECT_THROW(DesktopUpdate::openSignedResponse(viewOf(c.text), keyID, key().publicKeyDER()), json::exception)
            << c.name;
    }
}

TEST(SignedResponse, SizeAndKeyIdAreCheckedBeforeParsing) {
    // Pads a valid envelope with an ignored member to an exact size.
    const auto envelopeOfSize = [](std::size_t size) {
        // Measures the envelope with an empty padding member, then fills the padding with 'x'
        // characters. Each 'x' adds exactly one byte to the dump. The requested size must be at
        // least the bare size, since size - bare is unsigned.
        json envelope = key().envelope(keyID, payload);
        envelope["padding"] = "";
        const std::size_t bare = envelope.dump().size();
        envelope["padding"] = std::string(size - bare, 'x');
        return envelope.dump();
    };
    // 65536 bytes is the largest envelope that still opens.
    const std::string largest = envelopeOfSize(65536);
    ASSERT_EQ(largest.size(), 65536u);
    EXPECT_EQ(textOf(DesktopUpdate::openSignedResponse(viewOf(largest), keyID, key().publicKeyDER())), payload);

    const std::string tooLarge = envelopeOfSize(65537);
    // One byte more is refused as invalidTrust, not as a JSON error.
    EXPECT_EQ(updateErrorOf([&] { DesktopUpdate::openSignedResponse(viewOf(tooLarge), keyID, key().publicKeyDER()); }),
              DesktopUpdateError::invalidTrust);
    // This text is not JSON at all, yet it gives invalidTrust rather than json::exception, so the
    // size check runs before parsing.
    const std::string notJson(65537, '!');
    EXPECT_EQ(updateErrorOf([&] { DesktopUpdate::openSignedResponse(viewOf(notJson), keyID, key().publicKeyDER()); }),
              DesktopUpdateError::invalidTrust);
    // With an empty expected key id, "talvo" would otherwise fail as JSON. The invalidTrust result
    // shows the key id is checked before parsing.
    EXPECT_EQ(updateErrorOf([&] { DesktopUpdate::openSignedResponse(viewOf("talvo"), "", key().publicKeyDER()); }),
              DesktopUpdateError::invalidTrust);
}

TEST(SignedResponse, KeysBelow2048BitsAreRefusedBeforeTheSignature) {
    // A 1024-bit key that can really sign, used to show that its size alone is enough to refuse
    // it.
    const TestSigningKey& small = TestSigningKey::ofBits(1024);
    const Bytes message = bytesOf(payload);
    // Even a signature the small key really made is not examined.
    EXPECT_EQ(
        updateErrorOf([&] { DesktopUpdate::verifySignature(message, small.sign(message), small.publicKeyDER()); }),
        DesktopUpdateError::invalidTrust);
    // An empty signature with the small key also gives invalidTrust, not signatureFailed. The key
    // size is judged before the signature is looked at.
    EXPECT_EQ(updateErrorOf([&] { DesktopUpdate::verifySignature(message, {}, small.publicKeyDER()); }),
              DesktopUpdateError::invalidTrust);

    // Both 2048 and 3072 bits are accepted when the signature matches.
    for (int bits : {2048, 3072}) {
        const TestSigningKey& accepted = TestSigningKey::ofBits(bits);
        EXPECT_NO_THROW(DesktopUpdate::verifySignature(message, accepted.sign(message), accepted.publicKeyDER()))
            << bits;
    }
}

// Every DER blob that fails to import is invalidTrust, kept apart from a bad signature. The input
// with one extra zero byte shows that the whole buffer must be consumed.
TEST(SignedResponse, KeysThatDoNotImportAreAnUnusableTrust) {
    const Bytes message = bytesOf(payload);
    const Bytes signature = key().sign(message);
    Bytes trailing = key().publicKeyDER();
    trailing.push_back(0);
    Bytes truncated = key().publicKeyDER();
    truncated.pop_back();
    const Bytes keys[] = {{}, bytesOf("not a key"), trailing, truncated};
    for (const Bytes& der : keys) {
        // The byte count labels which of the four blobs failed.
        EXPECT_EQ(updateErrorOf([&] { DesktopUpdate::verifySignature(message, signature, der); }),
                  DesktopUpdateError::invalidTrust)
            << der.size() << " bytes";
    }
}

// builtIn hands out one shared object, checked by address. The all-zero 384-byte signature below
// matches a 3072-bit modulus in length, so reaching signatureFailed proves the key imports and
// passes the size check.
TEST(SignedResponse, BuiltInTrustIsAUsable3072BitKey) {
    const DesktopUpdateTrust& trust = DesktopUpdateTrust::builtIn();
    EXPECT_EQ(&trust, &DesktopUpdateTrust::builtIn());
    EXPECT_EQ(trust.platform, "macos-x86_64");
    EXPECT_EQ(trust.channel, "stable");
    EXPECT_EQ(trust.feedURL.text(), "https://" + std::string(serviceHost()) + "/v1/updates/macos-x86_64/stable");
    EXPECT_EQ(trust.keyID.size(), 35u);
    EXPECT_EQ(trust.publicKeyDER.size(), 398u);
    // The key imports: only the signature is wrong.
    EXPECT_EQ(updateErrorOf([&] { DesktopUpdate::verifySignature(bytesOf(payload), Bytes(384), trust.publicKeyDER); }),
              DesktopUpdateError::signatureFailed);
}

TEST(SignedResponseDeathTest, BuiltInTrustTextsThatDoNotParseStopTheProgram) {
    // The threadsafe style runs each death test in a freshly started copy of the test binary
    // rather than a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string keyText = base64Encode(key().publicKeyDER());
    const std::string feed = "https://updates.example.com/v1/updates/macos-x86_64/stable";
    // Valid texts parse into the fields as given, with the key decoded from standard base64 into
    // DER.
    const DesktopUpdateTrust parsed = DesktopUpdateTrust::parseBuiltIn(feed, "key-id", keyText);
    EXPECT_EQ(parsed.feedURL.text(), feed);
    EXPECT_EQ(parsed.keyID, "key-id");
    EXPECT_EQ(parsed.publicKeyDER, key().publicKeyDER());

    // A space in the host, a missing scheme and an empty string must each abort with the feed
    // message.
    for (const char* address : {"https://updates example.com/feed", "updates.example.com/feed", ""}) {
        EXPECT_DEATH(DesktopUpdateTrust::parseBuiltIn(address, "key-id", keyText), "feed address does not parse")
            << address;
    }
    // The key texts are: the first character dropped so the length is no longer a multiple of
    // four, a line break after 64 characters, a trailing space, and a character outside the base64
    // alphabet.
    for (const std::string& text : {keyText.substr(1), keyText.substr(0, 64) + "\n" + keyText.substr(64),
                                    keyText + " ", std::string("MIIB*gKC")}) {
        EXPECT_DEATH(DesktopUpdateTrust::parseBuiltIn(feed, "key-id", text), "not standard base64") << text;
    }
}

}  // namespace
}  // namespace talvo
