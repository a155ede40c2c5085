// The tools the system runs by their macOS paths print what it parses.
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/e2e/SandboxSupport.hpp"

namespace talvo::e2e {
namespace {

class SystemToolsTest : public SandboxTest {
protected:
    void TearDown() override {
        if (::geteuid() == 0)
            writeSetting("enrollment", "dep=No\nmdm=No");
    }
};

TEST_F(SystemToolsTest, PsPrintsStartTimeAndFullExecutablePath) {
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    const std::string shell = run("readlink -f /bin/sh").output;  // with its line feed
    struct Case {
        std::string command;
        uid_t uid;
        std::string executable;
    };
    const Case cases[] = {
        {"/bin/ps -p " + std::to_string(::getpid()) + " -o lstart= -o comm=", 0, std::string(self) + "\n"},
        // The owner asks about a process of its own, as the app asks about
        // the core it runs.
        {"/bin/ps -p $$ -o lstart= -o comm=", ownerUid, shell},
    };
    for (const auto& c : cases) {
        auto printed = run(c.command, c.uid);
        EXPECT_EQ(printed.status, 0) << c.command;
        // "Mon Jan  6 10:11:12 2025 /full/path"
        ASSERT_EQ(printed.output.size(), 24 + 1 + c.executable.size()) << printed.output;
        EXPECT_EQ(printed.output.substr(25), c.executable);
    }
    EXPECT_EQ(run("/bin/ps -p 999999 -o lstart= -o comm=").status, 1);
    EXPECT_NE(run("/bin/ps -o pid= -p 1").output.find('1'), std::string::npos);
}

TEST_F(SystemToolsTest, ProfilesPrintsTheEnrollmentState) {
    auto printed = run("/usr/bin/profiles status -type enrollment", ownerUid);
    EXPECT_EQ(printed.status, 0);
    EXPECT_EQ(printed.output, "Enrolled via DEP: No\nMDM enrollment: No\n");
    writeSetting("enrollment", "dep=No\nmdm=Yes");
    EXPECT_EQ(run("/usr/bin/profiles status -type enrollment").output, "Enrolled via DEP: No\nMDM enrollment: Yes\n");
    EXPECT_NE(run("/usr/bin/profiles list 2>/dev/null").status, 0);
}

TEST_F(SystemToolsTest, LsofIsDebiansAtTheMacPath) {
    EXPECT_EQ(run("/usr/sbin/lsof -v 2>&1 | grep -c revision").status, 0);
}

}  // namespace
}  // namespace talvo::e2e
