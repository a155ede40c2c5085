/*
 * Checks that self-test progress reaches the runtime only through a handler set beforehand: the
 * call before setProgressHandler is dropped, and each later second count is formatted against a
 * 45-second wait.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/TalvoMac/runtime/RuntimeFixture.hpp"

namespace talvo::test {
namespace {

using SelfTestProgress = RuntimeTest;

TEST_F(SelfTestProgress, GoesToTheProgressCallbackOnlyWhileOneIsSet) {
    runtime->selfTestProgress(3);
    std::vector<std::string> lines;
    runtime->setProgressHandler([&](const std::string& line) { lines.push_back(line); });
    runtime->selfTestProgress(0);
    runtime->selfTestProgress(12);
    EXPECT_EQ(lines, (std::vector<std::string>{"网络自测 · 等待就绪 0/45 秒 · 不重启服务",
                                               "网络自测 · 等待就绪 12/45 秒 · 不重启服务"}));
}

}  // namespace
}  // namespace talvo::test
