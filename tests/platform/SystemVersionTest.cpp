/*
 * Tests PlistSystemVersion, which reads ProductVersion from a property-list file and reports it as
 * major.minor.patch text, with 0.0.0 for anything it cannot use. versionRecord wraps a given
 * version value in an XML property list beside a product name.
 */
#include "platform/SystemVersion.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/PropertyList.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

std::string versionRecord(const PropertyList& productVersion) {
    return textOf(PropertyList(PropertyList::Dictionary{{"ProductName", "macOS"}, {"ProductVersion", productVersion}})
                      .serialize(PropertyListFormat::xml));
}

TEST(SystemVersion, ReadsTheProductVersionAsThreeNumbers) {
    test::TempDir root;
    struct Case {
        PropertyList productVersion;
        std::string text;
    };
    // One or two missing parts become 0 and leading zeros are dropped. These all give 0.0.0: four
    // parts, an empty part, a trailing dot, spaces, full-width digits, a negative part, a
    // ten-digit part, and a number value instead of a string.
    const Case cases[] = {
        {"15.1", "15.1.0"},     {"15.1.2", "15.1.2"},   {"15", "15.0.0"},      {"26.0.1", "26.0.1"},
        {"15.01", "15.1.0"},    {"15.1.2.3", "0.0.0"},  {"15..1", "0.0.0"},    {"15.1.", "0.0.0"},
        {"15.1 beta", "0.0.0"}, {" 15.1", "0.0.0"},     {"", "0.0.0"},         {"１５.1", "0.0.0"},
        {"15.-1", "0.0.0"},     {"1234567890.0", "0.0.0"}, {15, "0.0.0"},      {15.1, "0.0.0"},
    };
    for (const Case& c : cases) {
        // The same path is rewritten on each turn, so each case reads only its own record.
        const auto record = root.write("SystemVersion.plist", versionRecord(c.productVersion));
        EXPECT_EQ(PlistSystemVersion(record).text(), c.text) << versionRecord(c.productVersion);
    }
}

TEST(SystemVersion, UnreadableRecordsAreVersionZero) {
    test::TempDir root;
    // These are a missing file, text that is not a property list, an empty dictionary and a
    // directory.
    const std::filesystem::path records[] = {
        root / "missing.plist",
        root.write("not-a-plist", "ProductVersion = 15.1"),
        root.write("no-version.plist", textOf(PropertyList().serialize(PropertyListFormat::xml))),
        root.path(),
    };
    for (const auto& record : records) {
        EXPECT_EQ(PlistSystemVersion(record).text(), "0.0.0") << record;
    }
}

}  // namespace
}  // namespace talvo
