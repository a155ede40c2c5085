/*
 * Tests Bundle, which views an app directory as root, Contents and Resources and reads
 * Contents/Info.plist in XML or binary form. info hands back a pointer to a key's value, or null
 * when the key or the file is missing or the file holds no dictionary; infoIsTrue accepts only a
 * boolean true. resource yields Resources/name.type only when that file exists.
 * mainExecutableChangeTime uses lstat on the regular file that CFBundleExecutable names in
 * Contents/MacOS. Bundle::main is one shared instance located from the running program.
 */
#include "platform/Bundle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Serializes an Info.plist dictionary to text, XML unless another format is given.
std::string infoText(const PropertyList::Dictionary& keys, PropertyListFormat format = PropertyListFormat::xml) {
    return textOf(PropertyList(keys).serialize(format));
}

TEST(Bundle, InfoKeysAreTypedAndMissingKeysAreNull) {
    const test::TempDir directory;
    // Written in binary form, so the reader is shown to handle more than XML.
    directory.write("Talvo IP.app/Contents/Info.plist", infoText({{"TalvoLaunchdUAT", true},
                                                                  {"TalvoPolicyPrototype", "true"},
                                                                  {"CFBundleIdentifier", "com.talvo.ip.prototype"}},
                                                                 PropertyListFormat::binary));
    const Bundle bundle(directory / "Talvo IP.app");

    // ASSERT rather than EXPECT, since the next line dereferences the pointer.
    ASSERT_NE(bundle.info("TalvoLaunchdUAT"), nullptr);
    EXPECT_EQ(bundle.info("TalvoLaunchdUAT")->boolean(), true);
    ASSERT_NE(bundle.info("TalvoPolicyPrototype"), nullptr) << "present, though of another type";
    // boolean() gives nullopt for the string "true": values are not converted between types.
    EXPECT_EQ(bundle.info("TalvoPolicyPrototype")->boolean(), std::nullopt);
    EXPECT_EQ(*bundle.info("CFBundleIdentifier")->string(), "com.talvo.ip.prototype");
    EXPECT_EQ(bundle.info("CFBundleVersion"), nullptr);
    EXPECT_EQ(bundle.contents(), directory / "Talvo IP.app/Contents");
}

TEST(Bundle, OnlyTheBooleanTrueSwitchesABuildSwitchOn) {
    struct SwitchCase {
        const char* name;
        std::optional<PropertyList> value;
        bool on;
    };
    // The integer 1 and the string "true" are both off, so only a boolean whose value is true
    // counts.
    const SwitchCase cases[] = {
        {"true", PropertyList(true), true},    {"false", PropertyList(false), false}, {"one", PropertyList(1), false},
        {"text", PropertyList("true"), false}, {"missing", std::nullopt, false},
    };
    const test::TempDir directory;
    for (const SwitchCase& item : cases) {
        PropertyList::Dictionary keys{{"CFBundleIdentifier", "com.talvo.ip.prototype"}};
        if (item.value) {
            keys.emplace("TalvoPolicyPrototype", *item.value);
        }
        // Each case gets its own bundle root named after it, so no Bundle sees another case's
        // Info.plist.
        const std::string root = std::string(item.name) + ".app";
        directory.write(root + "/Contents/Info.plist", infoText(keys));
        EXPECT_EQ(Bundle(directory / root).infoIsTrue("TalvoPolicyPrototype"), item.on) << item.name;
    }
}

TEST(Bundle, UnreadableInfoHasNoKeys) {
    const test::TempDir directory;
    directory.write("NotADictionary.app/Contents/Info.plist",
                    textOf(PropertyList(PropertyList::Array{"x"}).serialize(PropertyListFormat::xml)));
    directory.write("Garbage.app/Contents/Info.plist", "not a property list");
    // A top-level array, unparsable text and a missing file all leave info empty.
    for (const char* name : {"NotADictionary.app", "Garbage.app", "Missing.app"}) {
        EXPECT_EQ(Bundle(directory / name).info("CFBundleIdentifier"), nullptr) << name;
    }
}

TEST(Bundle, ResourcesAreFoundByNameAndType) {
    const test::TempDir directory;
    directory.write("A.app/Contents/Resources/CoreManifest.plist", "manifest");
    directory.write("A.app/Contents/Resources/manage-background.sh", "#!/bin/sh\n");
    const Bundle bundle(directory / "A.app");
    EXPECT_EQ(bundle.resource("CoreManifest", "plist"), directory / "A.app/Contents/Resources/CoreManifest.plist");
    EXPECT_EQ(bundle.resource("manage-background", "sh"), directory / "A.app/Contents/Resources/manage-background.sh");
    // The type must match the extension exactly; a name with no file gives nullopt as well.
    EXPECT_EQ(bundle.resource("CoreManifest", "json"), std::nullopt);
    EXPECT_EQ(bundle.resource("Missing", "plist"), std::nullopt);
}

TEST(Bundle, TheMainExecutablesChangeTimeIsThatOfTheRegularFileTheInfoNames) {
    const test::TempDir directory;
    directory.write("A.app/Contents/Info.plist", infoText({{"CFBundleExecutable", "Talvo IP"}}));
    directory.write("A.app/Contents/MacOS/Talvo IP", "program");
    struct stat status {};
    // lstat on the real file gives the expected value, which changeTimeOf converts into the form
    // the Bundle reports.
    ASSERT_EQ(::lstat((directory / "A.app/Contents/MacOS/Talvo IP").c_str(), &status), 0);
    EXPECT_EQ(Bundle(directory / "A.app").mainExecutableChangeTime(), changeTimeOf(status));

    // Nothing to judge: no name, a name that is no single component, no
    // file, a link (not followed, even to a program), a directory.
    struct NoneCase {
        const char* name;
        std::optional<std::string> executable;
        std::function<void(const fs::path& macos)> arrange;
    };
    const NoneCase cases[] = {
        {"NoName", std::nullopt, [](const fs::path&) {}},
        {"Nested", "MacOS/Talvo IP", [](const fs::path&) {}},
        {"Missing", "Talvo IP", [](const fs::path&) {}},
        {"Link", "Talvo IP", [&](const fs::path& macos) {
             fs::create_directories(macos);
             // The link points at A.app's real executable, so only a refusal to follow links
             // explains the nullopt.
             fs::create_symlink(directory / "A.app/Contents/MacOS/Talvo IP", macos / "Talvo IP");
         }},
        {"Directory", "Talvo IP", [](const fs::path& macos) { fs::create_directories(macos / "Talvo IP"); }},
    };
    for (const NoneCase& c : cases) {
        const std::string root = std::string(c.name) + ".app";
        PropertyList::Dictionary keys{{"CFBundleIdentifier", "com.talvo.ip.prototype"}};
        if (c.executable) {
            keys.emplace("CFBundleExecutable", *c.executable);
        }
        directory.write(root + "/Contents/Info.plist", infoText(keys));
        // The MacOS folder may not exist yet; arrange creates it when a case needs it.
        c.arrange(directory / root / "Contents/MacOS");
        EXPECT_EQ(Bundle(directory / root).mainExecutableChangeTime(), std::nullopt) << c.name;
    }
}

TEST(Bundle, MainBundleIsThreeLevelsAboveTheRunningProgram) {
    // The test program lives in <build>/tests/platform, so its "bundle" is the
    // directory above the build tree, as an app's is above Contents/MacOS.
    const fs::path program = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(Bundle::main().root(), program.parent_path().parent_path().parent_path());
    // main() returns the same object on every call, not a fresh Bundle.
    EXPECT_EQ(&Bundle::main(), &Bundle::main());
}

}  // namespace
}  // namespace talvo
