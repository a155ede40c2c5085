/*
 * Tests the access-code layer: it turns a prefix and a JSON text into a code made of the prefix, a
 * base64url payload and sixteen check digits. It also decodes such codes back into payload
 * objects, reads text and port values out of them, and resolves a node code and a user code
 * together into an AccessProfile. Codes from another generator pin the wire format. signedCode
 * builds codes around payloads the encoder refuses, so the decoder's own checks can be reached.
 * Table rows fix which AccessCodeError each fault raises, and which one wins when several meet;
 * accessCodeErrorOf yields the thrown error or none.
 */
#include "core/AccessCode.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Sha256.hpp"
#include "core/Text.hpp"
#include "tests/support/AccessCodeTesting.hpp"
#include "tests/support/ScopedLocale.hpp"

namespace talvo {
namespace {

using test::accessCodeErrorOf;

using nlohmann::json;

// Codes made once by a separate generator (base64url and SHA-256 of another
// implementation), so the check digits are not only checked against
// themselves.
const std::string nodeJson =
    R"({"schema":"talvo.node/v2","node_id":"hk-01","server":"node.example.net","server_port":"443",)"
    R"("tls_server_name":"edge.example.net","trusted_certificate":"-----BEGIN CERTIFICATE-----\nMAP///8=\n-----END CERTIFICATE-----\n"})";
// Node code: the QTX2 prefix, a full stop, the base64url payload, a full stop and 16 check digits.
// DecodingFaults cuts 5 characters from the front and 17 from the back to get the payload alone.
const std::string nodeCode =
    "QTX2.eyJzY2hlbWEiOiJ0YWx2by5ub2RlL3YyIiwibm9kZV9pZCI6ImhrLTAxIiwic2VydmVyIjoibm9kZS5leGFtcGxlLm5ldCIsInNlcnZlcl"
    "9wb3J0IjoiNDQzIiwidGxzX3NlcnZlcl9uYW1lIjoiZWRnZS5leGFtcGxlLm5ldCIsInRydXN0ZWRfY2VydGlmaWNhdGUiOiItLS0tLUJFR0lOIEN"
    "FUlRJRklDQVRFLS0tLS1cbk1BUC8vLzg9XG4tLS0tLUVORCBDRVJUSUZJQ0FURS0tLS0tXG4ifQ.2d05a5a7c5ff8c49";
// The same payload under the prefix written in lower case.
const std::string lowerCaseNodeCode =
    "qtx2.eyJzY2hlbWEiOiJ0YWx2by5ub2RlL3YyIiwibm9kZV9pZCI6ImhrLTAxIiwic2VydmVyIjoibm9kZS5leGFtcGxlLm5ldCIsInNlcnZlcl"
    "9wb3J0IjoiNDQzIiwidGxzX3NlcnZlcl9uYW1lIjoiZWRnZS5leGFtcGxlLm5ldCIsInRydXN0ZWRfY2VydGlmaWNhdGUiOiItLS0tLUJFR0lOIEN"
    "FUlRJRklDQVRFLS0tLS1cbk1BUC8vLzg9XG4tLS0tLUVORCBDRVJUSUZJQ0FURS0tLS0tXG4ifQ.b33a95bdf0d50581";
// User payload with a mixed-case binding id and a password holding a slash and a space, both
// expected back unchanged after resolving.
const std::string userJson =
    R"({"schema":"talvo.user/v2","node_id":"hk-01","expected_exit_ip":"203.0.113.7",)"
    R"("egress_binding_id":"0123456789abcDEF","user":"alice.w","password":"s3cret/pass word!"})";
// User code under the QTU2 prefix, built the same way as the node code.
const std::string userCode =
    "QTU2.eyJzY2hlbWEiOiJ0YWx2by51c2VyL3YyIiwibm9kZV9pZCI6ImhrLTAxIiwiZXhwZWN0ZWRfZXhpdF9pcCI6IjIwMy4wLjExMy43IiwiZWdy"
    "ZXNzX2JpbmRpbmdfaWQiOiIwMTIzNDU2Nzg5YWJjREVGIiwidXNlciI6ImFsaWNlLnciLCJwYXNzd29yZCI6InMzY3JldC9wYXNzIHdvcmQhIn0."
    "5a76e1016ca88783";

// A code over any payload text, for payloads the encoder would refuse.
std::string signedCode(std::string_view prefix, std::string_view payload) {
    // The hashed text is the prefix, a full stop and the payload exactly as given, so any change
    // to either, even to the letter case of the prefix, gives other check digits.
    const std::string signedText = std::string(prefix) + "." + std::string(payload);
    // Keeps the first 16 characters of the hex digest as the check digits.
    return signedText + "." + sha256Hex(signedText).substr(0, 16);
}

// Shorthand for AccessCode::encode over the bytes of text, used to build well-formed codes from
// plain JSON.
std::string encoded(std::string_view prefix, const std::string& text) {
    return AccessCode::encode(prefix, viewOf(text));
}

// For each listed error, pins the stable name, its reverse lookup and the user-facing sentence.
TEST(AccessCodeError, NamesAndSentences) {
    struct Case {
        AccessCodeError error;
        std::string_view name;
        std::string_view sentence;
    };
    const Case cases[] = {
        {AccessCodeError::tooLong, "tooLong", "授权码过长，请重新复制完整的授权码。"},
        {AccessCodeError::unexpectedPrefix, "unexpectedPrefix", "授权码类型或格式不正确，请检查两个输入框。"},
        {AccessCodeError::checksumMismatch, "checksumMismatch", "授权码校验失败，可能复制不完整或被修改。"},
        {AccessCodeError::invalidPayload, "invalidPayload", "授权码内容无法读取，请联系提供授权码的人。"},
        {AccessCodeError::unsupportedNodeSchema, "unsupportedNodeSchema", "网络链路授权码版本不受支持。"},
        {AccessCodeError::unsupportedUserSchema, "unsupportedUserSchema", "IP 授权码版本不受支持。"},
        {AccessCodeError::invalidNodeId, "invalidNodeId", "连接码无效，请联系服务方重新核对。"},
        {AccessCodeError::nodeMismatch, "nodeMismatch", "这两个接入码不配套，请联系服务方核对。"},
        {AccessCodeError::invalidServer, "invalidServer", "连接码中的接入信息无效，请联系服务方。"},
        {AccessCodeError::invalidTlsName, "invalidTlsName", "连接码的安全校验信息无效，请联系服务方。"},
        {AccessCodeError::invalidPort, "invalidPort", "连接码中的接入信息不完整，请联系服务方。"},
        {AccessCodeError::invalidUser, "invalidUser", "IP 授权码中的用户标识无效。"},
        {AccessCodeError::invalidPassword, "invalidPassword", "IP 授权码中的凭据格式无效。"},
        {AccessCodeError::invalidExitIp, "invalidExitIp", "IP 码中的出口 IP 无效，请联系服务方。"},
        {AccessCodeError::invalidBindingId, "invalidBindingId", "IP 码与连接信息不匹配，请联系服务方。"},
        {AccessCodeError::invalidCertificate, "invalidCertificate",
         "连接码未通过安全校验，请联系服务方；不要关闭安全验证。"},
        {AccessCodeError::invalidProfile, "invalidProfile", "保存的配置无效，请重新输入两个授权码。"},
        {AccessCodeError::configuration, "configuration", "无法生成客户端配置，当前设置尚未更改。"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(name(c.error), c.name);
        // accessCodeErrorNamed inverts name for each listed error.
        EXPECT_EQ(accessCodeErrorNamed(c.name), c.error);
        EXPECT_EQ(sentence(c.error), c.sentence);
        // The exception text is the sentence itself, not the error's name.
        EXPECT_EQ(std::string(AccessCodeException(c.error).what()), c.sentence);
    }
    // Lookup is exact: another capital, a trailing space or newline, the empty string and an
    // unknown word all give nullopt rather than a near match.
    for (const char* other : {"", "TooLong", "tooLong ", "configuration\n", "none"}) {
        EXPECT_EQ(accessCodeErrorNamed(other), std::nullopt) << other;
    }
}

// Resolves the fixed codes and checks each profile field. The text port "443" becomes the number
// 443, and the certificate's escaped newlines come back as real ones.
TEST(AccessCode, ResolvesCodesOfAnotherGenerator) {
    const AccessProfile profile = AccessCode::resolve(nodeCode, userCode);
    EXPECT_EQ(profile.nodeId(), "hk-01");
    EXPECT_EQ(profile.server(), "node.example.net");
    EXPECT_EQ(profile.serverPort(), 443);
    EXPECT_EQ(profile.tlsServerName(), "edge.example.net");
    EXPECT_EQ(profile.trustedCertificate(), "-----BEGIN CERTIFICATE-----\nMAP///8=\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(profile.expectedExitIp(), "203.0.113.7");
    EXPECT_EQ(profile.egressBindingId(), "0123456789abcDEF");
    EXPECT_EQ(profile.user(), "alice.w");
    EXPECT_EQ(profile.password(), "s3cret/pass word!");

    // A lower-case prefix with its own check digits resolves to an equal profile, so the prefix is
    // matched without regard to case.
    EXPECT_EQ(AccessCode::resolve(lowerCaseNodeCode, userCode), profile);
}

// The encoder must reproduce the other generator's codes byte for byte, keeping the prefix in the
// case it was given.
TEST(AccessCode, EncoderAgreesWithAnotherGenerator) {
    EXPECT_EQ(encoded("QTX2", nodeJson), nodeCode);
    EXPECT_EQ(encoded("qtx2", nodeJson), lowerCaseNodeCode);
    EXPECT_EQ(encoded("QTU2", userJson), userCode);
}

TEST(AccessCode, EncodeRefusals) {
    // A prefix naming another version is refused as unexpectedPrefix, and so is an empty one.
    EXPECT_EQ(accessCodeErrorOf([] { encoded("QTX3", nodeJson); }), AccessCodeError::unexpectedPrefix);
    EXPECT_EQ(accessCodeErrorOf([] { encoded("", nodeJson); }), AccessCodeError::unexpectedPrefix);
    // With both the prefix and the payload bad, the prefix check comes first.
    EXPECT_EQ(accessCodeErrorOf([] { encoded("QTX3", "[]"); }), AccessCodeError::unexpectedPrefix);
    // Payloads that are not a JSON object in valid UTF-8 are refused: an array, no text, a
    // trailing comma, a JSON string holding braces, and a C3 lead byte followed by an ASCII
    // parenthesis.
    for (const std::string text : {"[]", "", "{\"a\":1,}", "\"{}\"", "{\"a\":\"\xC3\x28\"}"}) {
        EXPECT_EQ(accessCodeErrorOf([&] { encoded("QTU2", text); }), AccessCodeError::invalidPayload) << text;
    }
    // 8192 units is the largest code: a JSON text of 6127 bytes makes exactly that.
    const auto ofSize = [](std::size_t size) { return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}"; };
    EXPECT_EQ(encoded("QTU2", ofSize(6127)).size(), 8192u);
    // One more byte leaves 2 over a full group, giving 3 base64 characters and a code of 8193
    // units, which is refused as tooLong.
    EXPECT_EQ(accessCodeErrorOf([&] { encoded("QTU2", ofSize(6128)); }), AccessCodeError::tooLong);
}

TEST(AccessCode, LowerCasePrefixRoundTripsThroughResolve) {
    // The encoder keeps the lower-case prefix and computes the digits over that text, and resolve
    // accepts the result.
    const std::string lowerUser = encoded("qtu2", userJson);
    EXPECT_EQ(lowerUser.substr(0, 5), "qtu2.");
    EXPECT_EQ(AccessCode::resolve(nodeCode, lowerUser), AccessCode::resolve(nodeCode, userCode));
}

// Feeds decodeAccessCode crafted texts with QTX2 expected and checks the error each raises, if
// any. The rows cover trimming, the length limit, the three-part shape, the prefix, the check
// digits, base64url and JSON.
TEST(AccessCode, DecodingFaults) {
    // Strips "QTX2." (5 characters) from the front, and the last full stop plus 16 check digits
    // (17) from the back.
    const std::string payload = nodeCode.substr(5, nodeCode.size() - 5 - 17);
    const std::string check = nodeCode.substr(nodeCode.size() - 16);
    // Each four-byte UTF-8 sequence here is one character outside the Basic Multilingual Plane,
    // which takes 2 UTF-16 units, so count characters make 2 × count units.
    const auto astral = [](std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            text += "\xF0\x9F\x98\x80";
        }
        return text;
    };
    struct Case {
        std::string label;
        std::string code;
        // nullopt means the text must decode without any error.
        std::optional<AccessCodeError> error;
    };
    // Trimming covers tab, line breaks, ideographic and no-break spaces, and check digits may be
    // upper case. The 8192-unit limit applies before trimming and before the prefix is read: 4096
    // wide characters pass it and then fail on the prefix. Check digits must be exactly 16. A
    // payload length of 1 mod 4 (5, 9, 13) is refused, while 10 is accepted. Padding, the + and /
    // alphabet and inner white space are refused, and so are keys that differ only in case.
    const Case cases[] = {
        {"white space around", " \t\r\n" + nodeCode + "\n\u3000\u00a0 ", std::nullopt},
        {"upper-case check digits", "QTX2." + payload + ".2D05A5A7C5FF8C49", std::nullopt},
        {"8193 units, mostly white space", nodeCode + std::string(8193 - nodeCode.size(), ' '),
         AccessCodeError::tooLong},
        {"4096 astral characters are 8192 units", astral(4096), AccessCodeError::unexpectedPrefix},
        {"and one more unit is too long", astral(4096) + " ", AccessCodeError::tooLong},
        {"two parts", "QTX2." + payload, AccessCodeError::unexpectedPrefix},
        {"four parts", nodeCode + ".00", AccessCodeError::unexpectedPrefix},
        {"user code in the node field", userCode, AccessCodeError::unexpectedPrefix},
        {"other prefix", signedCode("QTX1", payload), AccessCodeError::unexpectedPrefix},
        {"empty text", "", AccessCodeError::unexpectedPrefix},
        {"empty check digits", "QTX2." + payload + ".", AccessCodeError::checksumMismatch},
        {"15 check digits", "QTX2." + payload + "." + check.substr(0, 15), AccessCodeError::checksumMismatch},
        {"17 check digits", "QTX2." + payload + "." + check + "0", AccessCodeError::checksumMismatch},
        {"check digits over the other case of the prefix", "qtx2." + payload + "." + check,
         AccessCodeError::checksumMismatch},
        {"changed payload", "QTX2.f" + payload.substr(1) + "." + check, AccessCodeError::checksumMismatch},
        {"invalid UTF-8 in the check digits", nodeCode.substr(0, nodeCode.size() - 1) + "\xFF",
         AccessCodeError::checksumMismatch},
        {"empty payload", signedCode("QTX2", ""), AccessCodeError::invalidPayload},
        {"padding", signedCode("QTX2", "e30="), AccessCodeError::invalidPayload},
        {"length 5", signedCode("QTX2", "e30Ke"), AccessCodeError::invalidPayload},
        {"length 10", signedCode("QTX2", "eyJhIjoxfQ"), std::nullopt},
        {"length 9", signedCode("QTX2", "eyJhIjoxf"), AccessCodeError::invalidPayload},
        {"length 13", signedCode("QTX2", "eyJhIjoxfQxxx"), AccessCodeError::invalidPayload},
        {"standard alphabet", signedCode("QTX2", "e3+/"), AccessCodeError::invalidPayload},
        {"white space inside", signedCode("QTX2", "e30 "), AccessCodeError::invalidPayload},
        {"array", signedCode("QTX2", base64urlEncode(viewOf("[]"))), AccessCodeError::invalidPayload},
        {"invalid UTF-8", signedCode("QTX2", base64urlEncode(viewOf("{\"a\":\"\xC3\x28\"}"))),
         AccessCodeError::invalidPayload},
        {"key twice, once capitalised", signedCode("QTX2", base64urlEncode(viewOf(R"({"server":"a","Server":"a"})"))),
         AccessCodeError::invalidPayload},
    };
    // The decoded payload is discarded; only the thrown error, or its absence, is compared.
    for (const Case& c : cases) {
        EXPECT_EQ(accessCodeErrorOf([&] { decodeAccessCode(c.code, "QTX2"); }), c.error) << c.label;
    }
}

TEST(AccessCode, PayloadKeysMatchInAnyCase) {
    // Keys are matched without regard to case. A key repeated with the same spelling is accepted
    // and the later value is read, here the number 2 as the text "2".
    const AccessCodePayload payload =
        decodeAccessCode(encoded("QTX2", R"({"SCHEMA":"x","Node_Id":"y","server":1,"server":2})"), "QTX2");
    EXPECT_EQ(payloadString(payload, "schema", false), "x");
    EXPECT_EQ(payloadString(payload, "node_id", false), "y");
    EXPECT_EQ(payloadString(payload, "server", false), "2");
}

TEST(AccessCode, TextFields) {
    // A decimal-comma locale is active so that any number formatting that followed the process
    // locale would show a comma; every expected text uses a full stop.
    const test::DecimalCommaLocale locale;
    // Without that locale the rows would prove nothing about formatting, so the test stops instead
    // of passing.
    ASSERT_TRUE(locale.active()) << "scripts/setup generates de_DE.UTF-8";
    // One member of each JSON kind, including an integer beyond 64 bits, a whole-valued fraction,
    // a true fraction, an exponent and a negative number.
    const AccessCodePayload payload =
        readJsonObject(R"({"string":" a\/b ","null":null,"true":true,"false":false,"integer":1234567890123456,)"
                       R"("long":1234567890123456789012345,"fraction":443.0,"tenth":0.1,"exponent":1e2,"negative":-7,)"
                       R"("array":[],"object":{}})");
    struct Case {
        std::string key;
        bool optional;
        std::optional<std::string> text;
    };
    // Strings come back with escapes resolved and spaces kept, null reads as empty text, and
    // booleans read as their words. Integers keep every digit even past 64 bits, and 443.0 and 1e2
    // read as whole numbers. Arrays and objects are refused even for an optional key, and an
    // absent key reads as empty only when it is optional.
    const Case cases[] = {
        {"string", false, " a/b "},
        {"null", false, ""},
        {"true", false, "true"},
        {"false", false, "false"},
        {"integer", false, "1234567890123456"},
        {"long", false, "1234567890123456789012345"},
        {"fraction", false, "443"},
        {"tenth", false, "0.1"},
        {"exponent", false, "100"},
        {"negative", false, "-7"},
        {"array", false, std::nullopt},
        {"array", true, std::nullopt},
        {"object", false, std::nullopt},
        {"absent", true, ""},
        {"absent", false, std::nullopt},
    };
    for (const Case& c : cases) {
        // text stays nullopt when payloadString throws, so an expected refusal shows as an empty
        // optional.
        std::optional<std::string> text;
        const auto error = accessCodeErrorOf([&] { text = payloadString(payload, c.key, c.optional); });
        EXPECT_EQ(text, c.text) << c.key;
        // The error is compared only for rows that expect a refusal; rows that expect text already
        // fail on a mismatch if anything was thrown.
        if (!c.text) {
            EXPECT_EQ(error, AccessCodeError::invalidPayload) << c.key;
        }
    }
}

// payloadPort takes a possibly null JSON value and returns a port from 1 to 65535, or throws
// invalidPort; a decimal-comma locale is active here too.
TEST(AccessCode, PortRule) {
    const test::DecimalCommaLocale locale;
    ASSERT_TRUE(locale.active()) << "scripts/setup generates de_DE.UTF-8";
    struct Case {
        std::optional<std::string> json;  // none: no value at all
        std::optional<int> port;
    };
    // Text values are trimmed and may carry a plus sign, leading zeros, or a 0x or 0X hex prefix
    // with a plus after it. They may not carry a minus, a fraction, an inner space or bare hex
    // digits. Numbers round half to even: 442.5 gives 442 and 443.5 gives 444, while 0.5 gives 0
    // and 65535.5 gives 65536, both out of range. true reads as 1 and false as 0.
    const Case cases[] = {
        {R"("443")", 443},
        {R"(" 443 ")", 443},
        {R"("\t443\n\u3000")", 443},
        {R"("+443")", 443},
        {R"("00443")", 443},
        {R"("0x1BB")", 443},
        {R"("0X1bb")", 443},
        {R"(" 0x1bb ")", 443},
        {R"("0x+1BB")", 443},
        {R"("65535")", 65535},
        {R"("0xFFFF")", 65535},
        {R"("1")", 1},
        {"443", 443},
        {"443.0", 443},
        {"4.43e2", 443},
        {"442.5", 442},
        {"443.5", 444},
        {"1.5", 2},
        {"0.5", std::nullopt},
        {"0.4", std::nullopt},
        {"65535.4", 65535},
        {"65535.5", std::nullopt},
        {"65536", std::nullopt},
        {"-443", std::nullopt},
        {"true", 1},
        {"false", std::nullopt},
        {R"("0")", std::nullopt},
        {R"("65536")", std::nullopt},
        {R"("-443")", std::nullopt},
        {R"("99999999999999999999999")", std::nullopt},
        {R"("0x")", std::nullopt},
        {R"("0x0")", std::nullopt},
        {R"("0x10000")", std::nullopt},
        {R"("0x-1BB")", std::nullopt},
        {R"("1bb")", std::nullopt},
        {R"("443.0")", std::nullopt},
        {R"("4 43")", std::nullopt},
        {R"("+")", std::nullopt},
        {R"("")", std::nullopt},
        {"null", std::nullopt},
        {"[443]", std::nullopt},
        {R"({"port":443})", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // A row with no JSON text stands for an absent member, passed on as a null pointer.
        const std::optional<JsonValue> value = c.json ? std::optional(readJson(*c.json)) : std::nullopt;
        std::optional<int> port;
        const auto error = accessCodeErrorOf([&] { port = payloadPort(value ? &*value : nullptr); });
        EXPECT_EQ(port, c.port) << c.json.value_or("(none)");
        // Every refusal, whatever the kind of the value, must be invalidPort and not
        // invalidPayload.
        EXPECT_EQ(error, c.port ? std::nullopt : std::optional(AccessCodeError::invalidPort))
            << c.json.value_or("(none)");
    }
}

// isIdentifier takes an inclusive byte-length range and a set of extra characters allowed after
// the first character.
TEST(AccessCode, IdentifierRule) {
    struct Case {
        std::string text;
        std::size_t minLength, maxLength;
        std::string extra;
        bool valid;
    };
    // Lengths are inclusive: 3 and 32 pass, 2 and 33 fail. The first character must be an ASCII
    // letter or digit, and later ones may also be the extras. Non-ASCII bytes are refused. The
    // empty text fails even with a minimum of 0, while a single letter passes.
    const Case cases[] = {
        {"abc", 3, 32, "-", true},
        {"ab", 3, 32, "-", false},
        {std::string(32, 'a'), 3, 32, "-", true},
        {std::string(33, 'a'), 3, 32, "-", false},
        {"0-a", 3, 32, "-", true},
        {"-ab", 3, 32, "-", false},
        {"a_b", 3, 32, "-", false},
        {"a.b", 3, 64, "._-", true},
        {".ab", 3, 64, "._-", false},
        {"a b", 3, 64, "._-", false},
        {"\xC3\xA9t\xC3\xA9", 3, 64, "._-", false},
        {"", 0, 64, "", false},
        {"a", 0, 64, "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isIdentifier(c.text, c.minLength, c.maxLength, c.extra), c.valid) << c.text;
    }
}

// The order in which faults win: each row breaks something in one or both
// codes, and the first check in the fixed order names the case.
TEST(AccessCode, FirstFaultWins) {
    using Patch = std::function<void(json&)>;
    // Leaves a code's JSON as parsed.
    const Patch none = [](json&) {};
    struct Case {
        std::string label;
        Patch node;
        Patch user;
        std::optional<AccessCodeError> error;
    };
    // The rows give this order. First the node schema is checked, compared without regard to case,
    // and then the user schema. Both node ids are read, checked for form, and compared with case.
    // Next all fields are read, the port being parsed as it is read. Last, the server, password,
    // exit address, binding and certificate are validated in that order.
    const Case cases[] = {
        {"node schema in capitals", [](json& n) { n["schema"] = "TALVO.NODE/V2"; }, none, std::nullopt},
        {"wrong node schema, user schema missing", [](json& n) { n["schema"] = "talvo.node/v3"; },
         [](json& u) { u.erase("schema"); }, AccessCodeError::unsupportedNodeSchema},
        {"both schemas wrong", [](json& n) { n["schema"] = "talvo.node/v1"; },
         [](json& u) { u["schema"] = "talvo.node/v2"; }, AccessCodeError::unsupportedNodeSchema},
        {"node schema missing", [](json& n) { n.erase("schema"); }, [](json& u) { u["schema"] = "x"; },
         AccessCodeError::invalidPayload},
        {"user schema wrong, node id short", [](json& n) { n["node_id"] = "ab"; },
         [](json& u) { u["schema"] = "talvo.user/v1"; }, AccessCodeError::unsupportedUserSchema},
        {"user node id missing, node id invalid", [](json& n) { n["node_id"] = "a"; },
         [](json& u) { u.erase("node_id"); }, AccessCodeError::invalidPayload},
        {"two-character id in the user code", none, [](json& u) { u["node_id"] = "hk"; },
         AccessCodeError::invalidNodeId},
        {"two-character id in the node code", [](json& n) { n["node_id"] = "hk"; }, none,
         AccessCodeError::invalidNodeId},
        {"ids differ in case", none, [](json& u) { u["node_id"] = "HK-01"; }, AccessCodeError::nodeMismatch},
        {"ids differ, server missing", [](json& n) { n.erase("server"); }, [](json& u) { u["node_id"] = "hk-02"; },
         AccessCodeError::nodeMismatch},
        {"server missing, port bad",
         [](json& n) {
             n.erase("server");
             n["server_port"] = "0";
         },
         none, AccessCodeError::invalidPayload},
        {"port bad, TLS name missing",
         [](json& n) {
             n["server_port"] = 0;
             n.erase("tls_server_name");
         },
         none, AccessCodeError::invalidPort},
        {"port missing", [](json& n) { n.erase("server_port"); }, none, AccessCodeError::invalidPort},
        {"certificate an array, user password missing", [](json& n) { n["trusted_certificate"] = json::array(); },
         [](json& u) { u.erase("password"); }, AccessCodeError::invalidPayload},
        {"server invalid, password missing", [](json& n) { n["server"] = "a_b"; }, [](json& u) { u.erase("password"); },
         AccessCodeError::invalidPayload},
        {"server invalid, password short", [](json& n) { n["server"] = "a_b"; },
         [](json& u) { u["password"] = "short"; }, AccessCodeError::invalidServer},
        {"password short, exit address bad", none,
         [](json& u) {
             u["password"] = "short";
             u["expected_exit_ip"] = "x";
         },
         AccessCodeError::invalidPassword},
        {"binding id bad, certificate bad", [](json& n) { n["trusted_certificate"] = "junk"; },
         [](json& u) { u["egress_binding_id"] = "0123"; }, AccessCodeError::invalidBindingId},
        {"certificate bad", [](json& n) { n["trusted_certificate"] = "junk"; }, none,
         AccessCodeError::invalidCertificate},
        {"user name a number", none, [](json& u) { u["user"] = 12345; }, std::nullopt},
        {"unknown keys ignored", [](json& n) { n["extra"] = json::array(); }, [](json& u) { u["more"] = nullptr; },
         std::nullopt},
    };
    for (const Case& c : cases) {
        // Each row starts again from the fixed JSON, so no patch carries over to the next row.
        json node = json::parse(nodeJson);
        json user = json::parse(userJson);
        c.node(node);
        c.user(user);
        // Both codes are re-encoded with fresh check digits, so only the patched content, never
        // the checksum, can fail.
        EXPECT_EQ(
            accessCodeErrorOf([&] { AccessCode::resolve(encoded("QTX2", node.dump()), encoded("QTU2", user.dump())); }),
            c.error)
            << c.label;
    }
    // Both codes are decoded before either schema is looked at.
    json wrongSchema = json::parse(nodeJson);
    wrongSchema["schema"] = "talvo.node/v3";
    // The user code's payload fails to decode as an object, and that fault outranks the node
    // code's unsupported schema.
    EXPECT_EQ(
        accessCodeErrorOf([&] { AccessCode::resolve(encoded("QTX2", wrongSchema.dump()), signedCode("QTU2", "W10")); }),
        AccessCodeError::invalidPayload);
    // A fault in decoding the node code wins over any in the user code.
    EXPECT_EQ(accessCodeErrorOf([] { AccessCode::resolve(nodeCode + "x", std::string(9000, 'x')); }),
              AccessCodeError::checksumMismatch);
    // Swapped codes fail on the prefix expected in the node field.
    EXPECT_EQ(accessCodeErrorOf([] { AccessCode::resolve(userCode, nodeCode); }), AccessCodeError::unexpectedPrefix);
}

// Resolves pairs whose certificate and password members vary and checks the values the profile
// stores.
TEST(AccessCode, FieldValuesAsRead) {
    struct Case {
        std::string label;
        std::string node;  // replaces the trusted certificate member
        std::string user;  // replaces the password member
        std::string certificate;
        std::string password;
    };
    // An absent, null or empty certificate all become empty text. A numeric password becomes its
    // digits, even past 64 bits, and spaces around a password are kept.
    const Case cases[] = {
        {"certificate absent", "", R"("password":"0123456789abcdef")", "", "0123456789abcdef"},
        {"certificate null", R"(,"trusted_certificate":null)", R"("password":"0123456789abcdef")", "",
         "0123456789abcdef"},
        {"certificate empty", R"(,"trusted_certificate":"")", R"("password":"0123456789abcdef")", "",
         "0123456789abcdef"},
        {"password a 16-digit number", "", R"("password":1234567890123456)", "", "1234567890123456"},
        {"password a 25-digit number", "", R"("password":1234567890123456789012345)", "", "1234567890123456789012345"},
        {"password with spaces kept", "", R"("password":"  0123456789abcdef ")", "", "  0123456789abcdef "},
    };
    for (const Case& c : cases) {
        // The port is a JSON number here. c.node is appended after the TLS name member and may be
        // empty, which leaves the certificate absent.
        const std::string node =
            R"({"schema":"talvo.node/v2","node_id":"hk-01","server":"n.example","server_port":443,)"
            R"("tls_server_name":"n.example")" +
            c.node + "}";
        const std::string user = R"({"schema":"talvo.user/v2","node_id":"hk-01","expected_exit_ip":"1.2.3.4",)"
                                 R"("egress_binding_id":"0123456789abcdef","user":"abc",)" +
                                 c.user + "}";
        const AccessProfile profile = AccessCode::resolve(encoded("QTX2", node), encoded("QTU2", user));
        EXPECT_EQ(profile.trustedCertificate(), c.certificate) << c.label;
        EXPECT_EQ(profile.password(), c.password) << c.label;
    }
}

}  // namespace
}  // namespace talvo
