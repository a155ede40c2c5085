/*
 * Tests AccessProfile, whose constructor validates nine fields and throws an AccessCodeException
 * for the first field that fails. It also covers the derived canonical exit address, printing that
 * hides the fields, equality, and the JSON record form. A Fields value holds a valid default
 * profile that each row changes before make() builds it, so a row touches only the rules it means
 * to. decodeJson refuses shape and type faults as invalidProfile but still applies the
 * constructor's field rules in the same order.
 */
#include "core/AccessProfile.hpp"
#include "tests/support/AccessCodeTesting.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace talvo {
namespace {

using test::accessCodeErrorOf;

// The defaults form a profile the constructor accepts, as the "as given" row checks; the
// certificate is left empty.
struct Fields {
    std::string nodeId = "hk-01";
    std::string server = "node.example.net";
    int serverPort = 443;
    std::string tlsServerName = "edge.example.net";
    std::string trustedCertificate;
    std::string expectedExitIp = "203.0.113.7";
    std::string egressBindingId = "0123456789abcDEF";
    std::string user = "alice.w";
    std::string password = "0123456789abcdef";

    // Building is the check itself: the constructor throws for the first field it rejects.
    AccessProfile make() const {
        return AccessProfile(nodeId, server, serverPort, tlsServerName, trustedCertificate, expectedExitIp,
                             egressBindingId, user, password);
    }
};

// Concatenates count copies of unit, for multibyte characters whose UTF-16 length differs from
// their byte count.
std::string repeated(std::string_view unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += unit;
    }
    return text;
}

// Host names may have at most 253 characters, so 249 + 4 passes and 250 + 4 fails. Labels of 64
// pass, a leading hyphen passes and dotted quads pass. Empty labels, underscores, non-ASCII
// letters and a port suffix fail. A user has 3 to 64 bytes, starts with a letter or digit and may
// hold full stops. A password has 16 to 128 UTF-16 units and no CR or LF, while tabs and other
// control characters pass. A binding is exactly 16 hex digits in any case.
TEST(AccessProfile, FieldRules) {
    const std::string astral = "\xF0\x9F\x94\x91";  // one character, two UTF-16 units
    struct Case {
        std::string label;
        std::function<void(Fields&)> change;
        std::optional<AccessCodeError> error;
    };
    const Case cases[] = {
        {"as given", [](Fields&) {}, std::nullopt},
        // Host rule, for the server and the TLS name.
        {"server of 253", [](Fields& f) { f.server = std::string(249, 'a') + ".net"; }, std::nullopt},
        {"server of 254", [](Fields& f) { f.server = std::string(250, 'a') + ".net"; }, AccessCodeError::invalidServer},
        {"server dotted quad", [](Fields& f) { f.server = "198.51.100.4"; }, std::nullopt},
        {"server label with a leading hyphen", [](Fields& f) { f.server = "-a.example"; }, std::nullopt},
        {"server label of 64", [](Fields& f) { f.server = std::string(64, 'a') + ".example"; }, std::nullopt},
        {"server empty", [](Fields& f) { f.server = ""; }, AccessCodeError::invalidServer},
        {"server with two full stops", [](Fields& f) { f.server = "a..example"; }, AccessCodeError::invalidServer},
        {"server beginning with a full stop", [](Fields& f) { f.server = ".example"; }, AccessCodeError::invalidServer},
        {"server ending with a full stop", [](Fields& f) { f.server = "example."; }, AccessCodeError::invalidServer},
        {"server with an underscore", [](Fields& f) { f.server = "a_b.example"; }, AccessCodeError::invalidServer},
        {"server with a non-ASCII letter",
         [](Fields& f) {
             // The literal is split so the escape \xBC ends there; otherwise the following c,
             // itself a hex digit, would be swallowed into the escape.
             f.server =
                 "b\xC3\xBC"
                 "cher.example";
         },
         AccessCodeError::invalidServer},
        {"server with a port", [](Fields& f) { f.server = "example:443"; }, AccessCodeError::invalidServer},
        {"bad TLS name, good server", [](Fields& f) { f.tlsServerName = "a b"; }, AccessCodeError::invalidTlsName},
        {"TLS name of 254", [](Fields& f) { f.tlsServerName = std::string(254, 'a'); },
         AccessCodeError::invalidTlsName},
        // Port.
        {"port 1", [](Fields& f) { f.serverPort = 1; }, std::nullopt},
        {"port 65535", [](Fields& f) { f.serverPort = 65535; }, std::nullopt},
        {"port 0", [](Fields& f) { f.serverPort = 0; }, AccessCodeError::invalidPort},
        {"port 65536", [](Fields& f) { f.serverPort = 65536; }, AccessCodeError::invalidPort},
        // User.
        {"two-letter user", [](Fields& f) { f.user = "ab"; }, AccessCodeError::invalidUser},
        {"user letter, full stop, letter", [](Fields& f) { f.user = "a.b"; }, std::nullopt},
        {"user beginning with a full stop", [](Fields& f) { f.user = ".ab"; }, AccessCodeError::invalidUser},
        {"user of 64 bytes", [](Fields& f) { f.user = std::string(64, 'u'); }, std::nullopt},
        {"user of 65 bytes", [](Fields& f) { f.user = std::string(65, 'u'); }, AccessCodeError::invalidUser},
        {"user with an at sign", [](Fields& f) { f.user = "a@b"; }, AccessCodeError::invalidUser},
        // Password, counted in UTF-16 units.
        {"password of 15", [](Fields& f) { f.password = std::string(15, 'p'); }, AccessCodeError::invalidPassword},
        {"password of 16", [](Fields& f) { f.password = std::string(16, 'p'); }, std::nullopt},
        {"password of 128", [](Fields& f) { f.password = std::string(128, 'p'); }, std::nullopt},
        {"password of 129", [](Fields& f) { f.password = std::string(129, 'p'); }, AccessCodeError::invalidPassword},
        {"8 astral characters are 16 units", [&](Fields& f) { f.password = repeated(astral, 8); }, std::nullopt},
        {"7 astral characters and one more are 15 units", [&](Fields& f) { f.password = repeated(astral, 7) + "p"; },
         AccessCodeError::invalidPassword},
        {"64 astral characters are 128 units", [&](Fields& f) { f.password = repeated(astral, 64); }, std::nullopt},
        {"64 astral characters and one more are 129 units", [&](Fields& f) { f.password = repeated(astral, 64) + "p"; },
         AccessCodeError::invalidPassword},
        {"16 Chinese characters", [](Fields& f) { f.password = repeated("\xE5\xAF\x86", 16); }, std::nullopt},
        {"password with a line feed", [](Fields& f) { f.password = "0123456789\nabcdef"; },
         AccessCodeError::invalidPassword},
        {"password with a carriage return", [](Fields& f) { f.password = "0123456789\rabcdef"; },
         AccessCodeError::invalidPassword},
        {"password with leading spaces, a tab and a control character",
         [](Fields& f) { f.password = "  01234567\t89\x01/abcdef"; }, std::nullopt},
        {"password not UTF-8", [](Fields& f) { f.password = "0123456789abcde\xFF"; }, AccessCodeError::invalidPassword},
        // Expected exit address.
        {"exit address in octal", [](Fields& f) { f.expectedExitIp = "010.0.0.1"; }, std::nullopt},
        {"exit address a host name", [](Fields& f) { f.expectedExitIp = "exit.example"; },
         AccessCodeError::invalidExitIp},
        {"exit address with a space", [](Fields& f) { f.expectedExitIp = "1.2.3.4 "; }, AccessCodeError::invalidExitIp},
        {"exit address 1.2.3.256", [](Fields& f) { f.expectedExitIp = "1.2.3.256"; }, AccessCodeError::invalidExitIp},
        // Binding identifier.
        {"binding of 15 digits", [](Fields& f) { f.egressBindingId = "0123456789abcde"; },
         AccessCodeError::invalidBindingId},
        {"binding of 17 digits", [](Fields& f) { f.egressBindingId = "0123456789abcdef0"; },
         AccessCodeError::invalidBindingId},
        {"binding with g", [](Fields& f) { f.egressBindingId = "0123456789abcdeg"; },
         AccessCodeError::invalidBindingId},
        {"binding in mixed case", [](Fields& f) { f.egressBindingId = "ABCDEFabcdef0123"; }, std::nullopt},
        // Certificate.
        {"certificate of white space", [](Fields& f) { f.trustedCertificate = " \n\t"; }, std::nullopt},
        {"certificate junk", [](Fields& f) { f.trustedCertificate = "junk"; }, AccessCodeError::invalidCertificate},
        // The first failing field decides.
        {"node id and password invalid",
         [](Fields& f) {
             // The node id is checked before the password.
             f.nodeId = "x";
             f.password = "short";
         },
         AccessCodeError::invalidNodeId},
        {"TLS name and port invalid",
         [](Fields& f) {
             // The TLS name is checked before the port.
             f.tlsServerName = "";
             f.serverPort = 0;
         },
         AccessCodeError::invalidTlsName},
        {"port and user invalid",
         [](Fields& f) {
             // The port is checked before the user.
             f.serverPort = 0;
             f.user = "";
         },
         AccessCodeError::invalidPort},
        {"exit address and binding invalid",
         [](Fields& f) {
             // The exit address is checked before the binding.
             f.expectedExitIp = "";
             f.egressBindingId = "";
         },
         AccessCodeError::invalidExitIp},
        {"binding and certificate invalid",
         [](Fields& f) {
             // The binding is checked before the certificate.
             f.egressBindingId = "";
             f.trustedCertificate = "x";
         },
         AccessCodeError::invalidBindingId},
    };
    for (const Case& c : cases) {
        Fields fields;
        c.change(fields);
        // The built profile is discarded; only the thrown error, or none, is compared.
        EXPECT_EQ(accessCodeErrorOf([&] { fields.make(); }), c.error) << c.label;
    }
}

// The stored exit address stays as written, while canonicalExpectedExitIp gives plain dotted
// decimal. 010 read as octal is 8, and 0xCB read as hex is 12 × 16 + 11 = 203.
TEST(AccessProfile, CanonicalExpectedExitIp) {
    Fields fields;
    fields.expectedExitIp = "010.0.0.1";
    const AccessProfile profile = fields.make();
    EXPECT_EQ(profile.expectedExitIp(), "010.0.0.1");
    EXPECT_EQ(profile.canonicalExpectedExitIp(), "8.0.0.1");
    fields.expectedExitIp = "0xCB.0.113.7";
    EXPECT_EQ(fields.make().canonicalExpectedExitIp(), "203.0.113.7");
}

// Both stream output and GoogleTest's printer, which failure messages use, give the same fixed
// text, so these outputs carry no password or other field value.
TEST(AccessProfile, PrintsNothingOfItsFields) {
    const AccessProfile profile = Fields().make();
    std::ostringstream out;
    out << profile;
    EXPECT_EQ(out.str(), "AccessProfile(<redacted>)");
    EXPECT_EQ(::testing::PrintToString(profile), "AccessProfile(<redacted>)");
}

// Equal fields give equal profiles. A password differing in the case of one letter, or a
// certificate of one space against an empty one, makes them differ, so neither is normalised
// before comparing.
TEST(AccessProfile, EqualityCoversEveryField) {
    const AccessProfile profile = Fields().make();
    EXPECT_EQ(profile, Fields().make());
    Fields other;
    other.password = "0123456789abcdeF";
    EXPECT_NE(profile, other.make());
    other = Fields();
    other.trustedCertificate = " ";
    EXPECT_NE(profile, other.make());
}

TEST(AccessProfile, RecordForm) {
    Fields fields;
    fields.password = "pass/word \"quoted\" \x01!";
    const AccessProfile profile = fields.make();
    const std::string record = profile.encodeJson();
    EXPECT_EQ(record, R"({"egressBindingId":"0123456789abcDEF","expectedExitIp":"203.0.113.7","nodeId":"hk-01",)"
                      R"("password":"pass\/word \"quoted\" \u0001!","server":"node.example.net","serverPort":443,)"
                      R"("tlsServerName":"edge.example.net","trustedCertificate":"","user":"alice.w"})");
    EXPECT_EQ(AccessProfile::decodeJson(record), profile);
}

TEST(AccessProfile, ReadingTheRecordForm) {
    // Every member except the port and the password, which each row adds.
    const std::string good = R"("egressBindingId":"0123456789abcDEF","expectedExitIp":"203.0.113.7","nodeId":"hk-01",)"
                             R"("server":"node.example.net","tlsServerName":"edge.example.net","user":"alice.w")";
    struct Case {
        std::string label;
        std::string record;
        std::optional<AccessCodeError> error;
    };
    // Field-rule faults keep their own errors: a password of 10 gives invalidPassword and port
    // 70000 gives invalidPort. A missing or null password, a wrong JSON type, keys in another
    // case, a port too large for 64 bits, or text that is not a JSON object all give
    // invalidProfile. A null certificate, unknown keys and an unescaped slash are accepted.
    const Case cases[] = {
        {"complete", "{" + good + R"(,"serverPort":443,"password":"0123456789abcdef"})", std::nullopt},
        {"certificate null",
         "{" + good + R"(,"serverPort":443,"password":"0123456789abcdef","trustedCertificate":null})", std::nullopt},
        {"unknown key", "{" + good + R"(,"serverPort":443,"password":"0123456789abcdef","extra":[]})", std::nullopt},
        {"slashes unescaped", "{" + good + R"(,"serverPort":443,"password":"0123456789/abcdef"})", std::nullopt},
        {"password of 10", "{" + good + R"(,"serverPort":443,"password":"0123456789"})",
         AccessCodeError::invalidPassword},
        {"port 70000", "{" + good + R"(,"serverPort":70000,"password":"0123456789abcdef"})",
         AccessCodeError::invalidPort},
        {"port beyond 64 bits", "{" + good + R"(,"serverPort":99999999999999999999,"password":"0123456789abcdef"})",
         AccessCodeError::invalidProfile},
        {"password missing", "{" + good + R"(,"serverPort":443})", AccessCodeError::invalidProfile},
        {"password null", "{" + good + R"(,"serverPort":443,"password":null})", AccessCodeError::invalidProfile},
        {"password a number", "{" + good + R"(,"serverPort":443,"password":1234567890123456})",
         AccessCodeError::invalidProfile},
        {"port as text", "{" + good + R"(,"serverPort":"443","password":"0123456789abcdef"})",
         AccessCodeError::invalidProfile},
        {"port with a fraction", "{" + good + R"(,"serverPort":443.0,"password":"0123456789abcdef"})",
         AccessCodeError::invalidProfile},
        {"certificate a number",
         "{" + good + R"(,"serverPort":443,"password":"0123456789abcdef","trustedCertificate":1})",
         AccessCodeError::invalidProfile},
        {"keys in another case", "{" + good + R"(,"serverport":443,"Password":"0123456789abcdef"})",
         AccessCodeError::invalidProfile},
        {"an array", "[]", AccessCodeError::invalidProfile},
        {"not JSON", "AccessProfile(<redacted>)", AccessCodeError::invalidProfile},
        {"empty", "", AccessCodeError::invalidProfile},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(accessCodeErrorOf([&] { AccessProfile::decodeJson(c.record); }), c.error) << c.label;
    }
    // The validation order holds for a decoded record too.
    const std::string badIdAndPort =
        R"({"egressBindingId":"0123456789abcDEF","expectedExitIp":"203.0.113.7","nodeId":"x",)"
        R"("server":"n.example","tlsServerName":"n.example","user":"alice.w","serverPort":0,)"
        R"("password":"0123456789abcdef"})";
    // nodeId "x" and port 0 are both invalid; the node id is reported, just as the constructor
    // reports it.
    EXPECT_EQ(accessCodeErrorOf([&] { AccessProfile::decodeJson(badIdAndPort); }), AccessCodeError::invalidNodeId);
}

}  // namespace
}  // namespace talvo
