#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TalvoMac/runtime/MacRuntime.hpp"
#include "tests/support/FakeKeychain.hpp"
#include "tests/support/FakeSystemProxySettings.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

TEST(SelfTestProgress, GoesToTheProgressCallbackOnlyWhileOneIsSet) {
    test::TempDir temp;
    MacRuntime runtime{
        PrivateFiles(temp / "data"),
        SystemProxyProbe(std::make_shared<test::FakeSystemProxySettings>(),
                         [] { return SystemProxyProbe::Environment{}; }),
        CredentialStore(std::string(CredentialStore::appService), std::make_shared<test::FakeKeychain>())};
    runtime.selfTestProgress(3);
    std::vector<std::string> lines;
    runtime.setProgressHandler([&](const std::string& line) { lines.push_back(line); });
    runtime.selfTestProgress(0);
    runtime.selfTestProgress(12);
    EXPECT_EQ(lines, (std::vector<std::string>{"网络自测 · 等待就绪 0/45 秒 · 不重启服务",
                                               "网络自测 · 等待就绪 12/45 秒 · 不重启服务"}));
}

}  // namespace
}  // namespace talvo
