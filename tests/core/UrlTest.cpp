/*
 * Tests Url::parse, which keeps the exact text it was given and reports the scheme in lower case,
 * the host in its original case, an optional port, and whether user info or a fragment is present.
 * Texts that are not well-formed URLs give no value, and equality compares the stored text only.
 */
#include "core/Url.hpp"

#include <gtest/gtest.h>

namespace talvo {
namespace {

// Edge cases: an empty port after the colon gives no port, an empty user info such as "@host" or
// ":secret@" still counts as user info, a bare "#" counts as a fragment, an IPv6 host is reported
// without its brackets, a triple slash gives no host, and percent escapes are accepted.
TEST(Url, SplitsTheParts) {
    struct Case {
        std::string text;
        std::string scheme;
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
        bool userInfo;
        bool fragment;
    };
    const Case cases[] = {
        {"https://updates.example.com/v1/updates/macos-x86_64/stable",
         "https",
         "updates.example.com",
         {},
         false,
         false},
        {"HTTPS://Updates.Example.COM:8443/a?b=c", "https", "Updates.Example.COM", 8443, false, false},
        {"https://host:443", "https", "host", 443, false, false},
        {"https://host:/x", "https", "host", {}, false, false},
        {"https://user@host/x", "https", "host", {}, true, false},
        {"https://:secret@host/x", "https", "host", {}, true, false},
        {"https://@host/x", "https", "host", {}, true, false},
        {"https://host/x#", "https", "host", {}, false, true},
        {"https://host/x#part", "https", "host", {}, false, true},
        {"https://[::1]:8443/x", "https", "::1", 8443, false, false},
        {"https:///no-host", "https", {}, {}, false, false},
        {"file:///tmp/x", "file", {}, {}, false, false},
        {"https://host/%E6%96%B0", "https", "host", {}, false, false},
    };
    for (const Case& c : cases) {
        const std::optional<Url> url = Url::parse(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->text(), c.text);
        EXPECT_EQ(url->scheme(), c.scheme) << c.text;
        EXPECT_EQ(url->host(), c.host) << c.text;
        EXPECT_EQ(url->port(), c.port) << c.text;
        EXPECT_EQ(url->hasUserInfo(), c.userInfo) << c.text;
        EXPECT_EQ(url->hasFragment(), c.fragment) << c.text;
    }
}

// Refused: no scheme, a scheme starting with a digit, spaces, raw non-ASCII bytes, bad or short
// percent escapes, port 65536 (past uint16), a non-numeric port, an unclosed or misplaced bracket,
// a trailing newline and angle brackets.
TEST(Url, RefusesTextsThatAreNotUrls) {
    const std::string texts[] = {
        "",
        "updates.example.com/x",
        "://host/x",
        "1https://host/x",
        "https://host/a b",
        "https://host/\xE6\x96\xB0",
        "https://host/%zz",
        "https://host/%4",
        "https://host:65536/x",
        "https://host:8a/x",
        "https://[::1/x",
        "https://[::1]x/",
        "https://ho st/x",
        "https://host/x\n",
        "https://host/<x>",
    };
    for (const std::string& text : texts) {
        EXPECT_FALSE(Url::parse(text)) << text;
    }
}

// Comparison is by text, so a host differing only in case, or an explicit :443, makes two URLs
// unequal.
TEST(Url, EqualityIsByText) {
    EXPECT_EQ(*Url::parse("https://host/x"), *Url::parse("https://host/x"));
    EXPECT_NE(*Url::parse("https://host/x"), *Url::parse("https://HOST/x"));
    EXPECT_NE(*Url::parse("https://host/x"), *Url::parse("https://host:443/x"));
}

}  // namespace
}  // namespace talvo
