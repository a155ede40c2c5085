// The stand-in macOS reports its version where the update check reads it.
#include <gtest/gtest.h>

#include "platform/SystemVersion.hpp"
#include "tests/e2e/SandboxSupport.hpp"

namespace talvo::e2e {
namespace {

using SystemVersionTest = SandboxTest;

TEST_F(SystemVersionTest, TheStandInSystemIs15_1) {
    EXPECT_EQ(PlistSystemVersion().text(), "15.1.0");
}

}  // namespace
}  // namespace talvo::e2e
