/*
 * Tests InstallationOwner, which reads the installer's owner.uid record and gives the user id it
 * holds. parse accepts only canonical decimal text ending in one line feed. read also refuses the
 * record unless the file and its directory belong to the expected user, are writable by no one
 * else, and the record is a plain file with one link. assertCurrentUser applies the same checks
 * against the running user. Refusals are InstallationOwnerException with the ownership failure.
 * Tests that would block or that switch users run in a forked child, so a hang or a setuid cannot
 * harm the test process.
 */
#include "core/InstallationOwner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

using namespace std::chrono_literals;

// Runs the body in a child process and gives its exit status, or none when it
// does not end within a generous deadline (the child is then killed), so a
// read that blocks shows as a failure instead of hanging the suite.
std::optional<int> exitStatusWithin(const std::function<int()>& body, std::chrono::seconds deadline = 20s) {
    // The child inherits the fixture's state, such as the temporary directory and me, so the body
    // can use them directly.
    const pid_t child = ::fork();
    if (child == 0) {
        int status = 1;
        try {
            status = body();
        } catch (...) {
            // Any escaping exception, including a refusal from assertCurrentUser, becomes status
            // 2. The asUser cases rely on this.
            status = 2;
        }
        ::_exit(status);
    }
    const auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    // WNOHANG lets the loop poll the deadline every 10 ms instead of blocking in waitpid.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
    // A child ended by a signal has no exit code, so it is reported as -1.
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::optional<int>(-1);
}

// Only an ownership refusal counts. Another failure kind returns false, and any other exception
// type propagates into the test.
bool refused(const std::function<void()>& call) {
    try {
        call();
    } catch (const InstallationOwnerException& error) {
        return error.failure() == InstallationOwner::Failure::ownership;
    }
    return false;
}

// The cases mark the accepted range: 500 and 0 are refused while 501 is accepted, and 4294967294
// is accepted while 4294967295 is not. Leading zeros, a missing or doubled line feed, CR, spaces,
// signs and non-ASCII bytes are all refused.
TEST(InstallationOwner, ParsesOnlyCanonicalDecimalWithOneLineFeed) {
    struct Case {
        std::string bytes;
        std::optional<std::uint32_t> user;
    };
    const Case cases[] = {
        {"501\n", 501},
        {"4294967294\n", 4294967294u},
        {"1000\n", 1000},
        {"500\n", std::nullopt},
        {"0\n", std::nullopt},
        {"4294967295\n", std::nullopt},
        {"4294967296\n", std::nullopt},
        {"99999999999\n", std::nullopt},
        {"0501\n", std::nullopt},
        {"501", std::nullopt},
        {"501\n\n", std::nullopt},
        {"501\r\n", std::nullopt},
        {" 501\n", std::nullopt},
        {"501 \n", std::nullopt},
        {"+501\n", std::nullopt},
        {"-501\n", std::nullopt},
        {"\xD9\xA5\xD9\xA0\xD9\xA1\n", std::nullopt},  // Arabic-Indic digits 501
        {"\n", std::nullopt},
        {"", std::nullopt},
        {"50\xFF\n", std::nullopt},
    };
    for (const Case& c : cases) {
        if (c.user) {
            EXPECT_EQ(InstallationOwner::parse(viewOf(c.bytes)), *c.user) << c.bytes;
        } else {
            EXPECT_TRUE(refused([&] { InstallationOwner::parse(viewOf(c.bytes)); })) << c.bytes;
        }
    }
}

TEST(InstallationOwner, DirectoryIsTheInstallersLocation) {
    EXPECT_EQ(InstallationOwner::directory(), "/Library/Application Support/TalvoIP");
}

class InstallationOwnerFile : public ::testing::Test {
protected:
    // The effective uid owns every file the fixture creates, so passing it as the expected owner
    // lets well-formed records pass.
    const std::uint32_t me = ::geteuid();
    test::TempDir root;
    std::filesystem::path directory = root / "TalvoIP";

    // A directory with mode 0755 is writable only by its owner, which read requires.
    void SetUp() override { ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0); }
    // The default 0644 is the record mode that read accepts.
    std::filesystem::path record(std::string_view contents, int mode = 0644) const {
        return root.write("TalvoIP/owner.uid", contents, mode);
    }
    bool readRefused() const {
        return refused([&] { InstallationOwner::read(directory, me); });
    }
};

TEST_F(InstallationOwnerFile, ReadsAValidRecord) {
    record("501\n");
    EXPECT_EQ(InstallationOwner::read(directory, me), 501u);
}

TEST_F(InstallationOwnerFile, RefusesWrongModesAndOwners) {
    // Each mode change is undone before the next check, so each refusal comes from a single cause.
    // The EXPECT_FALSE confirms that restoring 0644 makes the record readable again.
    record("501\n", 0664);
    EXPECT_TRUE(readRefused()) << "group-writable record";
    ::chmod((directory / "owner.uid").c_str(), 0602);
    EXPECT_TRUE(readRefused()) << "other-writable record";
    ::chmod((directory / "owner.uid").c_str(), 0644);
    EXPECT_FALSE(readRefused());

    ::chmod(directory.c_str(), 0775);
    EXPECT_TRUE(readRefused()) << "group-writable directory";
    ::chmod(directory.c_str(), 0755);

    // A record that is otherwise valid is refused when a different owner is expected.
    EXPECT_TRUE(refused([&] { InstallationOwner::read(directory, me + 1); })) << "another expected owner";
}

TEST_F(InstallationOwnerFile, RefusesLinksAndOtherFileTypes) {
    const auto target = root.write("elsewhere/owner.uid", "501\n", 0644);
    std::filesystem::create_symlink(target, directory / "owner.uid");
    EXPECT_TRUE(readRefused()) << "record is a symbolic link";
    std::filesystem::remove(directory / "owner.uid");

    // A hard link is the same file under a second name, so only its link count sets it apart from
    // a plain record.
    std::filesystem::create_hard_link(target, directory / "owner.uid");
    EXPECT_TRUE(readRefused()) << "record with a second hard link";
    std::filesystem::remove(directory / "owner.uid");

    std::filesystem::create_directory(directory / "owner.uid");
    EXPECT_TRUE(readRefused()) << "record is a directory";
    std::filesystem::remove(directory / "owner.uid");

    // The record inside is valid, so only the symbolic link in the directory path can explain the
    // refusal.
    std::filesystem::create_directory_symlink(directory, root / "linked");
    record("501\n");
    EXPECT_TRUE(refused([&] { InstallationOwner::read(root / "linked", me); })) << "directory is a symbolic link";
    EXPECT_TRUE(refused([&] { InstallationOwner::read(root / "missing", me); })) << "missing directory";
    std::filesystem::remove(directory / "owner.uid");
    EXPECT_TRUE(readRefused()) << "missing record";
}

// Opening a FIFO for reading blocks until a writer appears. Running the read in a child turns such
// a block into a timeout instead of a hung suite.
TEST_F(InstallationOwnerFile, RefusesAFifoWithoutWaitingForAWriter) {
    ASSERT_EQ(::mkfifo((directory / "owner.uid").c_str(), 0644), 0);
    const auto status = exitStatusWithin([&] { return readRefused() ? 0 : 1; });
    ASSERT_TRUE(status.has_value()) << "reading a FIFO blocked";
    EXPECT_EQ(*status, 0);
}

TEST_F(InstallationOwnerFile, RefusesSizesOutsideOneToTwelveBytes) {
    record("");
    EXPECT_TRUE(readRefused()) << "empty";
    record("000000000501\n");  // 13 bytes
    EXPECT_TRUE(readRefused());
    // This 12-byte record passes the size limit but is then refused by the parse because of its
    // second line feed.
    record("4294967294\n\n");  // 12 bytes, read and then refused by the parse
    EXPECT_TRUE(readRefused());
    record("4294967294\n");
    EXPECT_EQ(InstallationOwner::read(directory, me), 4294967294u);
}

TEST_F(InstallationOwnerFile, RecordOwnedBySomeoneElseIsRefused) {
    if (me != 0) {
        GTEST_SKIP() << "changing a file's owner needs root";
    }
    // Root can hand the record to uid 501 with chown, so a mismatch between owner and expected
    // user can be set up.
    const auto file = record("501\n");
    ASSERT_EQ(::chown(file.c_str(), 501, 0), 0);
    EXPECT_TRUE(readRefused()) << "record owned by another user";
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    // The record is restored to root first, so the second refusal can only come from the
    // directory's owner.
    ASSERT_EQ(::chown(directory.c_str(), 501, 0), 0);
    EXPECT_TRUE(readRefused()) << "directory owned by another user";
}

TEST_F(InstallationOwnerFile, CurrentUserMustBeTheRecordedOne) {
    if (me != 0) {
        // An unprivileged test cannot make a root-owned record: the check of
        // the owner alone refuses it.
        record("501\n");
        EXPECT_TRUE(refused([&] { InstallationOwner::assertCurrentUser(directory); }));
        GTEST_SKIP() << "the remaining cases need root to own the record";
    }
    // This lets the children below, which drop to another user with setuid, still get through the
    // temporary root.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    record("501\n");
    EXPECT_TRUE(refused([&] { InstallationOwner::assertCurrentUser(directory); })) << "root is not the owner";

    auto asUser = [&](uid_t user) {
        return exitStatusWithin([&] {
            // setgid must come before setuid, since a process that is no longer root cannot change
            // its group. Status 3 keeps a failed switch apart from a refusal (2) and from success
            // (0).
            if (::setgid(20) != 0 || ::setuid(user) != 0) {
                return 3;
            }
            InstallationOwner::assertCurrentUser(directory);
            return 0;
        });
    };
    EXPECT_EQ(asUser(501), 0) << "the recorded user";
    EXPECT_EQ(asUser(502), 2) << "another user";
}

}  // namespace
}  // namespace talvo
