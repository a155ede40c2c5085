/*
 * Tests that ApplicationPicker accepts only complete application bundles lying directly in an
 * Applications folder, and that it refuses everything else with one of two user-facing sentences.
 * The picker is built with the temporary directory as its file-system root, so a system-looking
 * path such as /Applications/Tool.app is checked below temp.path(); at maps paths the same way for
 * the bundles each test builds. choose goes through the fake chooser, which returns whatever
 * choice the test set and records every panel it was asked to show, so the panel's wording can be
 * checked after the calls.
 */
#include "TalvoMac/routing/ApplicationPicker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/PropertyList.hpp"
#include "tests/support/ApplicationBundles.hpp"
#include "tests/support/FakeApplicationChooser.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UserFacingTesting.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::sentenceOf;

// The sentence for any path that is not a complete application in an allowed folder, including a
// browser bundle that is itself incomplete.
const std::string incomplete = "请选择“应用程序”中的完整软件。移动软件后需要重新选择。";
// The sentence for a complete bundle whose identifier is one of the two browsers or this app's
// own.
const std::string browser = "Chrome 和 Edge 使用浏览器设置；Talvo IP 不需要另设软件规则。";

using test::BundleShape;
using test::makeBundle;

// Members are built in declaration order, so temp exists before picker takes its path as the root,
// and chooser is shared so tests can set its choice and read its panels.
class ApplicationPickerTest : public ::testing::Test {
public:
    // Where a system path lies below the test's file-system root.
    fs::path at(std::string_view path) const { return temp.path() / fs::path(path).relative_path(); }

protected:
    test::TempDir temp;
    const std::shared_ptr<test::FakeApplicationChooser> chooser = std::make_shared<test::FakeApplicationChooser>();
    const ApplicationPicker picker{chooser, temp.path()};
};

// Nested Utilities and per-user Applications folders are accepted, as is a bundle name with spaces
// and parentheses.
TEST_F(ApplicationPickerTest, AcceptsCompleteApplicationsInTheApplicationsFolders) {
    for (const char* path : {"/Applications/Tool.app", "/Applications/Utilities/Tool.app",
                             "/Users/name/Applications/Tool.app", "/Applications/Chrome Helper (x).app"}) {
        SCOPED_TRACE(path);
        // An empty shape yields a bundle that validate accepts; each refusal case below turns off
        // one part of it.
        makeBundle(at(path), {});
        // On success validate hands back the path exactly as given.
        EXPECT_EQ(picker.validate(path), path);
    }
    // The comparison with the browsers is exact.
    makeBundle(at("/Applications/chrome.app"), {.identifier = "com.google.chrome"});
    // The identifier differs only in letter case from the browser identifier refused below, so it
    // is accepted.
    EXPECT_EQ(picker.validate("/Applications/chrome.app"), "/Applications/chrome.app");
}

// Every case starts from empty folders, builds its own tree and expects the exact sentence the
// picker raises for that path.
TEST_F(ApplicationPickerTest, RefusesWhatIsNotACompleteApplicationThere) {
    struct RefusalCase {
        const char* name;
        const char* path;
        std::function<void(const ApplicationPickerTest&)> make;
        std::string sentence;
    };
    // The returned lambda captures path and shape by value because it runs later, inside the loop.
    const auto bundle = [](const char* path, BundleShape shape) {
        return [=](const ApplicationPickerTest& test) { makeBundle(test.at(path), shape); };
    };
    // The last case shows that completeness is judged before browser identity: an incomplete
    // browser bundle gets the incomplete sentence, not the browser one.
    const RefusalCase cases[] = {
        {"outside the Applications folders", "/System/Applications/Tool.app",
         bundle("/System/Applications/Tool.app", {}), incomplete},
        {"not a bundle path", "/Applications/Tool", bundle("/Applications/Tool", {}), incomplete},
        {"missing", "/Applications/Missing.app", [](auto&) {}, incomplete},
        {"a plain file", "/Applications/File.app",
         [](auto& test) {
             // A regular file carrying the .app name is refused even though the folder is right.
             fs::create_directories(test.at("/Applications"));
             std::ofstream(test.at("/Applications/File.app")) << "x";
         },
         incomplete},
        {"a link in the Applications folder", "/Applications/Linked.app",
         [](auto& test) {
             makeBundle(test.at("/Elsewhere/Real.app"), {});
             fs::create_directories(test.at("/Applications"));
             // The link's target is a complete bundle, so only the link itself causes the refusal.
             fs::create_symlink(test.at("/Elsewhere/Real.app"), test.at("/Applications/Linked.app"));
         },
         incomplete},
        {"a linked Applications folder", "/Users/name/Applications/Tool.app",
         [](auto& test) {
             makeBundle(test.at("/Elsewhere/Tool.app"), {});
             fs::create_directories(test.at("/Users/name"));
             // Here the per-user Applications folder is a directory link, so a bundle reached
             // through it is refused as well.
             fs::create_directory_symlink(test.at("/Elsewhere"), test.at("/Users/name/Applications"));
         },
         incomplete},
        {"no Info.plist", "/Applications/Tool.app", bundle("/Applications/Tool.app", {.infoPlist = false}),
         incomplete},
        {"no identifier", "/Applications/Tool.app", bundle("/Applications/Tool.app", {.identifier = std::nullopt}),
         incomplete},
        {"no executable declared", "/Applications/Tool.app",
         bundle("/Applications/Tool.app", {.executable = std::nullopt}), incomplete},
        {"executable missing", "/Applications/Tool.app",
         bundle("/Applications/Tool.app", {.writeExecutable = false}), incomplete},
        {"executable not executable", "/Applications/Tool.app",
         bundle("/Applications/Tool.app", {.executableMode = 0644}), incomplete},
        {"executable outside Contents", "/Applications/Tool.app",
         bundle("/Applications/Tool.app", {.executable = "../../Outside"}), incomplete},
        {"executable a directory", "/Applications/Tool.app",
         [](auto& test) {
             makeBundle(test.at("/Applications/Tool.app"), {.writeExecutable = false});
             // The declared executable path exists but is a directory.
             fs::create_directories(test.at("/Applications/Tool.app/Contents/MacOS/Tool"));
         },
         incomplete},
        {"Chrome", "/Applications/Google Chrome.app",
         bundle("/Applications/Google Chrome.app", {.identifier = "com.google.Chrome"}), browser},
        {"Edge", "/Applications/Microsoft Edge.app",
         bundle("/Applications/Microsoft Edge.app", {.identifier = "com.microsoft.edgemac"}), browser},
        {"this app", "/Applications/Talvo IP.app",
         bundle("/Applications/Talvo IP.app", {.identifier = "com.talvo.ip.prototype"}), browser},
        {"an incomplete Chrome", "/Applications/Google Chrome.app",
         bundle("/Applications/Google Chrome.app", {.identifier = "com.google.Chrome", .writeExecutable = false}),
         incomplete},
    };
    for (const RefusalCase& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        // All four trees are removed before each case so a bundle or link left by an earlier case
        // cannot change the outcome; removing an absent tree is not an error.
        fs::remove_all(at("/Applications"));
        fs::remove_all(at("/Users"));
        fs::remove_all(at("/Elsewhere"));
        fs::remove_all(at("/System"));
        refusal.make(*this);
        // sentenceOf runs the call and returns the user-facing sentence it raised, which must
        // equal the case's sentence exactly.
        EXPECT_EQ(sentenceOf([&] { picker.validate(refusal.path); }), refusal.sentence);
    }
}

TEST_F(ApplicationPickerTest, ChoosingShowsThePanelAndValidatesTheChoice) {
    // With no choice set the chooser acts as cancelled, and choose returns nullopt without
    // raising.
    EXPECT_EQ(picker.choose(true), std::nullopt);
    makeBundle(at("/Applications/Tool.app"), {});
    chooser->choice = "/Applications/Tool.app";
    // A chosen path is validated before it is returned.
    EXPECT_EQ(picker.choose(false), "/Applications/Tool.app");
    makeBundle(at("/Applications/Google Chrome.app"), {.identifier = "com.google.Chrome"});
    chooser->choice = "/Applications/Google Chrome.app";
    // A browser picked in the panel is refused only after the panel was shown.
    EXPECT_EQ(sentenceOf([&] { picker.choose(true); }), browser);

    // Each of the three choose calls shows exactly one panel, including the cancelled call and the
    // refused one.
    ASSERT_EQ(chooser->panels.size(), 3u);
    const std::string message = "选择将保留。之后从普通图标打开即可；已打开的软件可能需要保存工作后重开，才能使用新连接。";
    for (const auto& panel : chooser->panels) {
        EXPECT_EQ(panel.directory, "/Applications");
        EXPECT_EQ(panel.message, message);
    }
    // The prompt follows choose's flag: true gives the first wording, false the second.
    EXPECT_EQ(chooser->panels[0].prompt, "设为本地网络");
    EXPECT_EQ(chooser->panels[1].prompt, "设为专属出口");
}

}  // namespace
}  // namespace talvo
