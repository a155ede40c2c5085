/*
 * Tests FileApplicationDirectory, which looks through its folders in order for an .app bundle
 * whose Contents/Info.plist names the wanted CFBundleIdentifier and returns that bundle's root.
 * Folders that do not exist are skipped, and so are bundles without an Info.plist.
 */
#include "platform/ApplicationDirectory.hpp"

#include <gtest/gtest.h>

#include "platform/PropertyList.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

std::string infoPlist(const char* identifier) {
    return textOf(
        PropertyList(PropertyList::Dictionary{{"CFBundleIdentifier", identifier}}).serialize(PropertyListFormat::xml));
}

TEST(FileApplicationDirectoryTest, ApplicationsAreFoundByTheirBundleIdentifier) {
    test::TempDir temp;
    temp.write("Applications/Google Chrome.app/Contents/Info.plist", infoPlist("com.google.Chrome"));
    temp.write("Applications/Broken.app/Contents/MacOS/Broken", "");
    temp.write("Applications/Notes.txt", infoPlist("com.microsoft.edgemac"));
    temp.write("Applications/Chrome Copy.app/Contents/Info.plist", infoPlist("com.google.chrome"));
    temp.write("Users/Applications/Microsoft Edge.app/Contents/Info.plist", infoPlist("com.microsoft.edgemac"));

    FileApplicationDirectory applications({temp / "missing", temp / "Applications", temp / "Users/Applications"});
    // Identifiers match without regard to case: of the two bundles in this folder, the one whose
    // identifier differs in case is expected, the one whose name sorts first.
    EXPECT_EQ(applications.applicationPath("com.google.Chrome"), temp / "Applications/Chrome Copy.app");
    EXPECT_EQ(applications.applicationPath("com.microsoft.edgemac"), temp / "Users/Applications/Microsoft Edge.app");
    EXPECT_EQ(applications.applicationPath("com.example.Broken"), std::nullopt);
    // With the user folder left out, only Notes.txt holds that identifier, and a file that is no
    // .app directory is never a match.
    EXPECT_EQ(FileApplicationDirectory({temp / "Applications"}).applicationPath("com.microsoft.edgemac"), std::nullopt);
}

}  // namespace
}  // namespace talvo
