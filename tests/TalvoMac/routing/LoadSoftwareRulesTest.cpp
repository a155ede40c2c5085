/*
 * Checks how loadSoftwareRules treats the rules file in the private data folder. A missing file
 * gives empty rules, and a file written from SoftwareRules::data reads back equal. Content that
 * does not decode as rules produces one fixed reported sentence and leaves the file byte for byte
 * as it was. A file whose mode has been widened fails as a protected file.
 */
#include "TalvoMac/routing/LoadSoftwareRules.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/TempDir.hpp"
#include "tests/support/UserFacingTesting.hpp"

namespace talvo {
namespace {

using test::sentenceOf;

// The exact sentence every rejected rules file must produce, compared whole so that any change to
// the wording shows up here.
const std::string unreadable = "软件选择记录无法读取，已保留原文件。请联系服务方核对；没有更改网络设置。";

class LoadSoftwareRulesTest : public ::testing::Test {
protected:
    test::TempDir temp;
    // Rooted in a fresh temporary folder for each test, so every test starts with no rules file.
    const PrivateFiles files{temp / "data"};
};

TEST_F(LoadSoftwareRulesTest, NoFileIsNoChoice) {
    EXPECT_EQ(loadSoftwareRules(files), SoftwareRules());
}

TEST_F(LoadSoftwareRulesTest, ReadsTheChoicesTheRulesWrote) {
    const SoftwareRules rules({"/Applications/Tool.app"}, {"/Users/name/Applications/Editor.app"});
    files.write(rules.data(), "software-rules.json");
    EXPECT_EQ(loadSoftwareRules(files), rules);
}

TEST_F(LoadSoftwareRulesTest, AFileThatIsNotChoicesIsKeptAndReported) {
    const SoftwareRules outside({}, {"/Applications/Tool.app"});
    std::string foreignPath = textOf(outside.data());
    // This replaces the first "Applications" (12 characters) with "System", so
    // "/Applications/Tool.app" becomes "/System/Tool.app". The JSON stays well formed, so the
    // loader can only reject it by its content.
    foreignPath.replace(foreignPath.find("Applications"), 12, "System");
    for (const std::string& contents : {std::string("not json"), std::string("{\"version\":3,\"rules\":[]}"),
                                        std::string("[]"), foreignPath}) {
        SCOPED_TRACE(contents);
        files.write(viewOf(contents), "software-rules.json");
        EXPECT_EQ(sentenceOf([&] { loadSoftwareRules(files); }), unreadable);
        // The bad file must survive untouched, so a rejected file is never overwritten with
        // defaults.
        EXPECT_EQ(test::readFile(files.root() / "software-rules.json"), contents);
    }
}

TEST_F(LoadSoftwareRulesTest, AFileOfTheWrongOwnerOrModeFailsAsAProtectedFile) {
    files.write(SoftwareRules().data(), "software-rules.json");
    ::chmod((files.root() / "software-rules.json").c_str(), 0644);
    EXPECT_EQ(sentenceOf([&] { loadSoftwareRules(files); }), "受保护文件的所有者或权限不符，未读取或覆盖。");
}

}  // namespace
}  // namespace talvo
