#include "platform/PeerProcess.hpp"

#include <sys/mman.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace talvo::PeerProcess {
namespace {

TEST(PeerProcess, ExecutableMappingsAreReadFromTheMemoryMap) {
    const std::string_view maps =
        "55d0c0a00000-55d0c0a02000 r--p 00000000 fe:00 131 /usr/bin/app\n"
        "55d0c0a02000-55d0c0a09000 r-xp 00002000 fe:00 131 /usr/bin/app\n"
        "7f1200000000-7f1200021000 rwxp 00000000 00:00 0 \n"
        "7f1300000000-7f1300001000 r-xp 00000000 00:1a 77 /Users/x/a library (deleted)\n"
        "7ffc4d7e0000-7ffc4d7e2000 r-xp 00000000 00:00 0                          [vdso]\n"
        "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]\n";
    const std::vector<ExecutableMapping> expected{
        {0x55d0c0a02000, 0x55d0c0a09000, 131, "/usr/bin/app"},
        {0x7f1200000000, 0x7f1200021000, 0, ""},
        {0x7f1300000000, 0x7f1300001000, 77, "/Users/x/a library (deleted)"},
        {0x7ffc4d7e0000, 0x7ffc4d7e2000, 0, "[vdso]"},
        {0xffffffffff600000, 0xffffffffff601000, 0, "[vsyscall]"},
    };
    EXPECT_EQ(executableMappings(maps), expected);
    for (const std::string_view broken : {"55d0c0a00000 r-xp 00000000 fe:00 131 /a\n",
                                          "55d0c0a00000-55d0c0a02000 r-x 00000000 fe:00 131 /a\n",
                                          "55d0c0a00000-55d0c0a02000 r-xp 00000000 fe:00 x /a\n"}) {
        EXPECT_THROW(executableMappings(broken), PeerProcessError) << broken;
    }
}

TEST(PeerProcess, StartTimeNamesOneProcessAndPrecedesNow) {
    const std::optional<unsigned long long> started = startTicks(::getpid());
    ASSERT_TRUE(started);
    EXPECT_LE(*started, ticksNow());
    EXPECT_EQ(startTicks(::getpid()), started);
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(startTicks(child), std::nullopt);
}

TEST(PeerProcess, CodeInAnonymousMemoryIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the mapped files of a process are visible to root only";
    }
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        char byte = 0;
        [[maybe_unused]] const ssize_t ready = ::write(ends[1], &byte, 1);
        ::sleep(60);  // until killed
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ends[0], &byte, 1), 1);
    EXPECT_THROW(requireRootOwnedCode(child), PeerProcessError);
    ::close(ends[1]);
    ::close(ends[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace talvo::PeerProcess
