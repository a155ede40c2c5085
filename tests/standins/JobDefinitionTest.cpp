/*
 * Tests JobDefinition::parse, which reads a launchd-style property list, in XML or binary form,
 * together with an optional bundle path. It yields a label, a program, its arguments and the
 * RunAtLoad and KeepAlive flags, and throws InvalidJob for anything it refuses. The helpers plist
 * and parse wrap a dictionary body in a whole document and pass it through viewOf, so each test
 * writes only its keys.
 */
#include "standins/support/JobDefinition.hpp"

#include <gtest/gtest.h>

#include "platform/PropertyList.hpp"

namespace talvo::standin {
namespace {

std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>";
}

JobDefinition parse(const std::string& body, const std::filesystem::path& bundle = {}) {
    return JobDefinition::parse(viewOf(plist(body)), bundle);
}

// With only ProgramArguments given, program is taken from their first element, and arguments still
// hold that element.
TEST(JobDefinitionTest, ReadsProgramArgumentsAndRunAtLoad) {
    auto job = parse(
        "<key>Label</key><string>com.talvo.ip.connection</string>"
        "<key>ProgramArguments</key><array><string>/Applications/Talvo IP.app/Contents/MacOS/TalvoAgent</string>"
        "</array><key>RunAtLoad</key><true/><key>KeepAlive</key><false/>");
    EXPECT_EQ(job.label, "com.talvo.ip.connection");
    EXPECT_EQ(job.program, "/Applications/Talvo IP.app/Contents/MacOS/TalvoAgent");
    EXPECT_EQ(job.arguments, std::vector<std::string>{"/Applications/Talvo IP.app/Contents/MacOS/TalvoAgent"});
    EXPECT_TRUE(job.runAtLoad);
    EXPECT_FALSE(job.keepAlive);
}

// A KeepAlive dictionary of conditions gives false instead of an error, a missing key gives false
// too, and only a non-boolean, non-dictionary value such as a string is refused.
TEST(JobDefinitionTest, KeepAliveIsABooleanOrConditionsThatAreNotSimulated) {
    const std::string program = "<key>Label</key><string>x</string><key>Program</key><string>/bin/true</string>";
    EXPECT_TRUE(parse(program + "<key>KeepAlive</key><true/>").keepAlive);
    EXPECT_FALSE(parse(program).keepAlive);
    EXPECT_FALSE(parse(program + "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>").keepAlive);
    EXPECT_THROW(parse(program + "<key>KeepAlive</key><string>yes</string>"), InvalidJob);
}

// Called without a bundle, with Program set and no ProgramArguments: arguments become the program
// alone.
TEST(JobDefinitionTest, ReadsTheBinaryForm) {
    const PropertyList definition(PropertyList::Dictionary{
        {"Label", "com.talvo.ip.connection"},
        {"Program", "/usr/bin/true"},
        {"RunAtLoad", true},
    });
    auto job = JobDefinition::parse(definition.serialize(PropertyListFormat::binary));
    EXPECT_EQ(job.label, "com.talvo.ip.connection");
    EXPECT_EQ(job.program, "/usr/bin/true");
    EXPECT_EQ(job.arguments, std::vector<std::string>{"/usr/bin/true"});
    EXPECT_TRUE(job.runAtLoad);
}

// BundleProgram is joined to the bundle path, while ProgramArguments stay as written, so argument
// zero remains the bare name "TalvoRouting"; with no RunAtLoad key the flag is false.
TEST(JobDefinitionTest, BundleProgramLiesInsideTheRegisteringBundle) {
    const std::string body =
        "<key>Label</key><string>com.talvo.ip.routing.data</string>"
        "<key>BundleProgram</key><string>Contents/MacOS/TalvoRouting</string>"
        "<key>ProgramArguments</key><array><string>TalvoRouting</string><string>--route</string>"
        "</array>";
    auto job = parse(body, "/Applications/Talvo IP.app");
    EXPECT_EQ(job.program, "/Applications/Talvo IP.app/Contents/MacOS/TalvoRouting");
    EXPECT_EQ(job.arguments, (std::vector<std::string>{"TalvoRouting", "--route"}));
    EXPECT_FALSE(job.runAtLoad);
    // Installed by hand there is no bundle to be relative to.
    EXPECT_THROW(parse(body), InvalidJob);
}

TEST(JobDefinitionTest, RefusesWhatCannotRunSafely) {
    // Refused in order: no Label, a slash in the label, no program at all, a relative Program, a
    // BundleProgram that climbs out or is absolute, a non-string argument, a non-boolean
    // RunAtLoad, and a non-string Label. Because a bundle is passed, the bundle cases fail on
    // their path and not on a missing bundle.
    const std::string refused[] = {
        "<key>ProgramArguments</key><array><string>/bin/true</string></array>",
        "<key>Label</key><string>a/b</string><key>Program</key><string>/bin/true</string>",
        "<key>Label</key><string>x</string>",
        "<key>Label</key><string>x</string><key>Program</key><string>relative/true</string>",
        "<key>Label</key><string>x</string><key>BundleProgram</key><string>../../bin/sh</string>",
        "<key>Label</key><string>x</string><key>BundleProgram</key><string>/bin/sh</string>",
        "<key>Label</key><string>x</string><key>ProgramArguments</key><array><integer>1</integer></array>",
        "<key>Label</key><string>x</string><key>Program</key><string>/bin/true</string><key>RunAtLoad</key>"
        "<string>yes</string>",
        "<key>Label</key><integer>3</integer><key>Program</key><string>/bin/true</string>",
    };
    for (const auto& body : refused)
        EXPECT_THROW(parse(body, "/Applications/Talvo IP.app"), InvalidJob) << body;
    // Text that is no property list, and a property list whose root is an array instead of a
    // dictionary, are refused the same way.
    EXPECT_THROW(JobDefinition::parse(viewOf("not a property list"), {}), InvalidJob);
    EXPECT_THROW(JobDefinition::parse(viewOf("<plist version=\"1.0\"><array/></plist>"), {}), InvalidJob);
}

}  // namespace
}  // namespace talvo::standin
