// The desktop app's window end to end: the road driver opens the real
// window over the real model, offscreen, as the owner user; a code pair from
// the operator's stand-in is typed into the two fields and the consent
// clicked, through the sandbox's management script, service manager,
// launcher and proxy core.
#include <string>

#include "tests/e2e/DriverBundleTest.hpp"

namespace talvo::e2e {
namespace {

class WindowInstallTest : public DriverBundleTest {};

TEST_F(WindowInstallTest, CodesTypedIntoTheWindowInstallAndShowTheBrowserCard) {
    const CommandResult issued = run(shellQuote(TALVO_ISSUE_CODES));
    ASSERT_EQ(issued.status, 0);
    const auto newline = issued.output.find('\n');
    ASSERT_NE(newline, std::string::npos);
    const test::Codes codes{issued.output.substr(0, newline),
                            issued.output.substr(newline + 1, issued.output.find('\n', newline + 1) - newline - 1)};
    ASSERT_FALSE(codes.user.empty());

    const auto shown = driver("window-start");
    EXPECT_EQ(shown.value("step", -2), 0) << shown.dump();
    EXPECT_EQ(shown.value("installed", true), false);

    const CommandResult result = run("QT_QPA_PLATFORM=offscreen " + shellQuote(driverPath) + " window-install " +
                                         shellQuote(codes.node) + " " + shellQuote(codes.user),
                                     ownerUid);
    EXPECT_EQ(result.status, 0) << result.output;
    const auto window = nlohmann::json::parse(result.output, nullptr, false);
    ASSERT_TRUE(window.is_object()) << result.output;
    EXPECT_EQ(window.value("timedOut", true), false) << window.dump();
    EXPECT_EQ(window.value("busySeen", false), true) << window.dump();
    EXPECT_EQ(window.value("installed", false), true) << window.dump();
    EXPECT_EQ(window.value("phase", ""), "步骤 1 完成 · 待配置浏览器");
    EXPECT_EQ(window.value("exitLine", ""), "指定出口：127.0.0.2");
    EXPECT_EQ(window.value("step", -1), 2);
    // The next launch reads the finished install back.
    const auto again = driver("window-start");
    EXPECT_EQ(again.value("installed", false), true) << again.dump();
    EXPECT_EQ(again.value("step", -1), 2);
}

}  // namespace
}  // namespace talvo::e2e
