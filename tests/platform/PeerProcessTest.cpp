/*
 * Tests the peer-process checks on hand-written inputs and on live children. Pure parsers are fed
 * literal text or numbers: a memory map, a thread status, a page-map entry. The live cases fork a
 * child and wait, through a pipe or waitAsleep, until it is in the wanted state. They then open
 * its /proc directory with open(child) and its exe link with openat, and pass both descriptors to
 * requireUnchangedRootOwnedCode or stillRuns. Cases that read another process's mapped files or
 * page map skip unless the test runs as root.
 */
#include "platform/PeerProcess.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/ReapedChild.hpp"

namespace talvo::PeerProcess {
namespace {

// Waits until `child` is past the loader, asleep in its own code.
void waitAsleep(pid_t child) {
    // The wait is capped at 20 seconds, after which the function returns silently, so a child that
    // never sleeps shows up as a failed check later rather than a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        // The file is reopened on every pass because /proc files report their state at read time,
        // not at open time.
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The state letter follows the last ')' and one space, because the command name in
        // parentheses may itself contain ')' or spaces; rfind skips past any of them.
        const std::size_t state = text.rfind(')');
        // The state must be "S" (sleeping); while the child is still in the loader it is usually
        // running or not yet showing the exec'd program.
        if ((state != std::string::npos && text.substr(state + 2, 1) == "S") ||
            std::chrono::steady_clock::now() > deadline) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(PeerProcess, ExecutableMappingsAreReadFromTheMemoryMap) {
    // These are six map lines of which only the five with 'x' in the permissions are expected
    // back. They cover an anonymous region with an empty path, a path holding spaces and a "
    // (deleted)" suffix, and bracketed pseudo-paths.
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
    // Each broken line breaks one field: the first has no end address, the second has three
    // permission letters instead of four, and the third has a non-numeric inode.
    for (const std::string_view broken : {"55d0c0a00000 r-xp 00000000 fe:00 131 /a\n",
                                          "55d0c0a00000-55d0c0a02000 r-x 00000000 fe:00 131 /a\n",
                                          "55d0c0a00000-55d0c0a02000 r-xp 00000000 fe:00 x /a\n"}) {
        EXPECT_THROW(executableMappings(broken), PeerProcessError) << broken;
    }
}

TEST(PeerProcess, StartTimeNamesOneProcessAndPrecedesNow) {
    // The current process must have a start time, it must not lie after the current tick count,
    // and asking twice must give the same value.
    const std::optional<unsigned long long> started = startTicks(::getpid());
    ASSERT_TRUE(started);
    EXPECT_LE(*started, ticksNow());
    EXPECT_EQ(startTicks(::getpid()), started);
    // The child is reaped by waitpid before it is queried, so its /proc entry is gone and no start
    // time can be found.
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
    // The pipe tells the parent that the child's anonymous executable mapping exists before the
    // parent inspects the child.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const UniqueFd readEnd(ends[0]);
    const UniqueFd writeEnd(ends[1]);
    const pid_t child = ::fork();
    if (child == 0) {
        ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        char byte = 0;
        [[maybe_unused]] const ssize_t ready = ::write(ends[1], &byte, 1);
        ::sleep(60);  // until killed
        ::_exit(0);
    }
    const test::ReapedChild reaped(child);
    char byte = 0;
    // Blocking on this read orders the inspection after the child's mmap.
    ASSERT_EQ(::read(readEnd.get(), &byte, 1), 1);
    const UniqueFd process = open(child);
    const UniqueFd executable(::openat(process.get(), "exe", O_RDONLY | O_CLOEXEC));
    EXPECT_THROW(requireUnchangedRootOwnedCode(process.get(), executable.get()), PeerProcessError);
}

// A system program, judged with the file it runs, with another root-owned
// program as if it had executed that since the file was opened, and after
// it ended (its entry kept until it is reaped, with nothing mapped).
TEST(PeerProcess, OnlyALiveProcessThatMapsTheCheckedExecutableIsAccepted) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the mapped files of another process are visible to root only";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "60", nullptr);
        ::_exit(127);
    }
    const test::ReapedChild reaped(child);
    // The child must be past exec and asleep in the sleep program, or the opened exe link and maps
    // would still describe the loader or the forked test binary.
    waitAsleep(child);
    const UniqueFd process = open(child);
    ASSERT_TRUE(process);
    const UniqueFd runs(::openat(process.get(), "exe", O_RDONLY | O_CLOEXEC));
    const UniqueFd other(::open("/bin/true", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(runs && other);
    // Cases run in order and the last one kills the child, so the live cases must come before the
    // ended one.
    const struct Case {
        std::string_view name;
        int executable;
        bool ended;
        bool accepted;
    } cases[] = {
        {"the file it runs", runs.get(), false, true},
        {"another program of root's", other.get(), false, false},
        {"ended, with the file it ran", runs.get(), true, false},
    };
    for (const Case& item : cases) {
        if (item.ended) {
            ::kill(child, SIGKILL);
            siginfo_t ended{};
            // WNOWAIT waits for the exit but leaves the child a zombie. Its /proc directory, and
            // the descriptor opened on it, stay valid with nothing mapped.
            ASSERT_EQ(::waitid(P_PID, id_t(child), &ended, WEXITED | WNOWAIT), 0);
        }
        if (item.accepted) {
            EXPECT_NO_THROW(requireUnchangedRootOwnedCode(process.get(), item.executable)) << item.name;
        } else {
            EXPECT_THROW(requireUnchangedRootOwnedCode(process.get(), item.executable), PeerProcessError) << item.name;
        }
        // stillRuns must agree with the full check in every case: true only for the live process
        // running the opened file.
        EXPECT_EQ(stillRuns(process.get(), item.executable), item.accepted) << item.name;
    }
}

TEST(PeerProcess, TracerIsReadFromAThreadsStatus) {
    const struct Case {
        std::string_view status;
        pid_t tracer;
    } cases[] = {
        {"Name:\tsleep\nState:\tS (sleeping)\nTracerPid:\t0\nUid:\t0\t0\t0\t0\n", 0},
        {"Name:\tTalvo IP\nTracerPid:\t4321\n", 4321},
        {"TracerPid:   17", 17},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(tracerOf(item.status), item.tracer) << item.status;
    }
    // Refused inputs include a missing field, an empty value, trailing garbage, a sign, leading
    // whitespace before the key, and a value too large for pid_t.
    for (const std::string_view broken : {"", "Name:\tx\n", "TracerPid:\t\n", "TracerPid:\t12a\n", "TracerPid:\t-1\n",
                                          " TracerPid:\t3\n", "TracerPid:\t99999999999\n"}) {
        EXPECT_THROW(tracerOf(broken), PeerProcessError) << broken;
    }
}

TEST(PeerProcess, OnlyAPageThatIsNoLongerTheFilesIsWritten) {
    // These are the Linux /proc/pid/pagemap bits: 63 page present, 62 page swapped, 61 file-mapped
    // or shared-anonymous, 55 soft-dirty.
    constexpr std::uint64_t present = std::uint64_t(1) << 63;
    constexpr std::uint64_t swapped = std::uint64_t(1) << 62;
    constexpr std::uint64_t file = std::uint64_t(1) << 61;
    constexpr std::uint64_t softDirty = std::uint64_t(1) << 55;
    const struct Case {
        std::uint64_t entry;
        bool written;
    } cases[] = {
        {0, false},                              // never touched
        {present | file | 0x1234, false},        // the file's page
        {present | file | softDirty, false},     // the file's page, marked by a dirty-bit reset
        {swapped | file, false},                 // the file's page on its way to another place
        {present | 0x1234, true},                // a copy of the process's own
        {present | softDirty | 0x99, true},      //
        {swapped | 0x5, true},                   // a copy, swapped out
        {file, false},                           // no page at all
    };
    for (const Case& item : cases) {
        EXPECT_EQ(writtenCopy(item.entry), item.written) << std::hex << item.entry;
    }
}

// A system program started under a tracer, as a user may start the app: at
// its exec stop the tracer writes one word of its code back unchanged, or
// not, and lets it go or stays.
TEST(PeerProcess, CodeWrittenByATracerOrATracerStillThereIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the page map and the mapped files of another process are visible to root only";
    }
    // The child makes itself traced and then execs, so it stops at exec and waitpid returns with
    // it stopped.
    const auto started = [](bool poke, bool stay) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            ::execl("/bin/sleep", "sleep", "60", nullptr);
            ::_exit(127);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        if (poke) {
            std::ifstream maps("/proc/" + std::to_string(child) + "/maps");
            std::string range, permissions;
            // This finds the first mapping with 'x' as its third permission letter and skips the
            // rest of each earlier line, because the stream extraction only consumed the range and
            // the permissions.
            while (maps >> range >> permissions && permissions[2] != 'x') {
                maps.ignore(4096, '\n');
            }
            // The start address is the hexadecimal text before '-' in the range, for example
            // 55d0c0a02000 from "55d0c0a02000-55d0c0a09000".
            const unsigned long address = std::stoul(range.substr(0, range.find('-')), nullptr, 16);
            const long word = ::ptrace(PTRACE_PEEKTEXT, child, address, nullptr);
            // The same word is written back, so the bytes are unchanged. A ptrace write still
            // gives the process its own copy of the page, and that copy is what the check must
            // see.
            EXPECT_EQ(::ptrace(PTRACE_POKETEXT, child, address, word), 0);
        }
        ::ptrace(stay ? PTRACE_CONT : PTRACE_DETACH, child, nullptr, nullptr);
        waitAsleep(child);
        return child;
    };
    const struct Case {
        std::string_view name;
        bool poke;
        bool stay;
        bool refused;
    } cases[] = {
        {"untouched and let go", false, false, false},
        {"written and let go", true, false, true},
        {"traced", false, true, true},
    };
    for (const Case& item : cases) {
        // Each case starts a fresh child, so a poke or an attached tracer from one case does not
        // carry into the next.
        const pid_t child = started(item.poke, item.stay);
        const test::ReapedChild reaped(child);
        const UniqueFd process = open(child);
        ASSERT_TRUE(process) << item.name;
        const UniqueFd executable(::openat(process.get(), "exe", O_RDONLY | O_CLOEXEC));
        if (item.refused) {
            EXPECT_THROW(requireUnchangedRootOwnedCode(process.get(), executable.get()), PeerProcessError) << item.name;
        } else {
            EXPECT_NO_THROW(requireUnchangedRootOwnedCode(process.get(), executable.get())) << item.name;
        }
    }
}

}  // namespace
}  // namespace talvo::PeerProcess
