/*
 * Pins the stored-access record format: JSON with the keys config, nodeCode and userCode sorted,
 * no spaces, slashes escaped and the configuration bytes in base64. Decoding accepts any key order
 * and ignores extra keys, but it throws std::invalid_argument for missing keys, wrong types, bad
 * base64 or non-objects. configurations turns a list of records into their configurations, in the
 * same order.
 */
#include "TalvoMac/runtime/StoredAccess.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/support/UserFacingTesting.hpp"

namespace talvo {
namespace {

TEST(StoredAccess, EncodesSortedCompactWithBase64ConfigAndEscapedSlashes) {
    // Bytes ff ff 00 encode to //8A in base64, and each slash, in the codes too, is written as \/;
    // encoding twice gives identical bytes.
    const StoredAccess access{"QTX2.node/code", "QTU2.user", Bytes{0xff, 0xff, 0x00}};
    const std::string expected = R"({"config":"\/\/8A","nodeCode":"QTX2.node\/code","userCode":"QTU2.user"})";
    EXPECT_EQ(textOf(access.encoded()), expected);
    EXPECT_EQ(access.encoded(), access.encoded());
    EXPECT_EQ(textOf(StoredAccess{"a", "b", {}}.encoded()), R"({"config":"","nodeCode":"a","userCode":"b"})");
}

TEST(StoredAccess, DecodesItsOwnFormAndToleratesOrderAndExtraKeys) {
    const StoredAccess access{"QTX2.n", "QTU2.u", bytesOf("{\"inbounds\":[]}")};
    EXPECT_EQ(StoredAccess::decoded(access.encoded()), access);
    EXPECT_EQ(StoredAccess::decoded(viewOf(R"({"userCode":"u","extra":[1],"config":"YQ==","nodeCode":"n"})")),
              (StoredAccess{"n", "u", bytesOf("a")}));
    EXPECT_EQ(StoredAccess::decoded(viewOf(R"({"config":"\/w==","nodeCode":"n","userCode":"u"})")).config,
              Bytes{0xff});
}

TEST(StoredAccess, RefusesRecordsMissingAKeyOrWithWrongTypes) {
    const char* refused[] = {
        R"({"nodeCode":"n","userCode":"u"})",
        R"({"config":"YQ==","userCode":"u"})",
        R"({"config":"YQ","nodeCode":"n","userCode":"u"})",
        R"({"config":"Y Q==","nodeCode":"n","userCode":"u"})",
        R"({"config":null,"nodeCode":"n","userCode":"u"})",
        R"({"config":"YQ==","nodeCode":1,"userCode":"u"})",
        R"(["config","nodeCode","userCode"])",
        "not json",
    };
    for (const char* record : refused) {
        SCOPED_TRACE(record);
        EXPECT_THROW(StoredAccess::decoded(viewOf(record)), std::invalid_argument);
    }
}

TEST(StoredAccess, ConfigurationsOfRecordsInOrderOrTheUnreadableSentence) {
    const Bytes first = StoredAccess{"n", "u", bytesOf("one")}.encoded();
    const Bytes second = StoredAccess{"n", "u", bytesOf("two")}.encoded();
    EXPECT_EQ(StoredAccess::configurations({second, first}), (std::vector<Bytes>{bytesOf("two"), bytesOf("one")}));
    // One unreadable record fails the whole list with the sentence rather than
    // std::invalid_argument.
    EXPECT_EQ(test::sentenceOf([&] { StoredAccess::configurations({first, bytesOf("{}")}); }),
              "受保护的安装凭据无法读取。");
}

}  // namespace
}  // namespace talvo
