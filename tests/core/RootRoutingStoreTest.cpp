/*
 * Tests of the store that holds the routing core, its recorded SHA-256, and the lock file whose
 * flock is the running lease. The fixture builds the store under a fresh parent owned by the test
 * user and lays out files by hand to mimic crashes or tampering. The tests check that reading,
 * installing and locking refuse unsound entries with ownership, a wrong or missing checksum with
 * signature, and a held lease with recovery, leaving the files as they were. The last tests fork
 * processes to show that a lease is seen across processes and survives exec.
 */
#include "core/RootRoutingStore.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/Sha256.hpp"
#include "tests/support/SystemRoutingTesting.hpp"
#include "tests/support/ReapedChild.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TemporaryLeftovers.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::systemRoutingErrorOf;

// The core contents used throughout; core.sha256 must hold their hash.
const std::string coreBytes = "#!/bin/sh\necho routing core\n";

// Permission bits of the entry itself, not of a link's target, since lstat does not follow links;
// fails the test if the entry cannot be read.
int modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return int(info.st_mode & 07777);
}

// A store below a fresh parent directory of mode 0755, owned by whoever runs
// the tests, so nothing here needs root.
class RootRoutingStoreFiles : public ::testing::Test {
protected:
    // The store refuses to create its directory under a parent writable by group or others, as
    // UnsafeParentStopsCreation shows, so the parent starts at 0755.
    RootRoutingStoreFiles() { ::chmod(parent.path().c_str(), 0755); }

    // The path of a named entry inside the store directory.
    fs::path path(std::string_view name) const { return root / name; }

    // Lays out the directory and files by hand, as a crash or another
    // program might have left them.
    void makeRoot() const {
        // create_directory leaves an existing directory alone, so put can call makeRoot every
        // time.
        fs::create_directory(root);
        ::chmod(root.c_str(), 0700);
    }
    void put(std::string_view name, std::string_view contents, int mode = 0600) const {
        makeRoot();
        // Written relative to the parent, so this prefix must match the last part of root.
        parent.write("TalvoIPRouting/" + std::string(name), contents, mode);
    }
    // A core of mode 0500 with its matching checksum, which verifiedCore accepts.
    void installGoodCore() const {
        put("core", coreBytes, 0500);
        put("core.sha256", sha256Hex(coreBytes));
    }

    fs::path install(std::string_view bytes, std::string_view expectedHash) {
        // The verification callback accepts anything, so only the store's own checks decide.
        return store.installCore(viewOf(bytes), expectedHash, [](const fs::path&) {});
    }

    // Names in the store directory, hidden ones included.
    std::vector<std::string> entries() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(root)) {
            found.push_back(entry.path().filename().string());
        }
        // Sorted so that comparisons do not depend on directory order.
        std::sort(found.begin(), found.end());
        return found;
    }

    test::TempDir parent;
    const fs::path root = parent / "TalvoIPRouting";
    // The expected owner is the test's effective user, who also owns every file made here.
    RootRoutingStore store{root, ::geteuid()};
};

TEST_F(RootRoutingStoreFiles, RootIsKeptInStandardForm) {
    // The root is normalised lexically, dropping dot and dot-dot parts and the trailing separator;
    // hash gives the lowercase hex SHA-256 of the bytes.
    EXPECT_EQ(RootRoutingStore(parent / "a/../TalvoIPRouting/./", 0).root(), root);
    EXPECT_EQ(RootRoutingStore::directory(), fs::path("/Library/Application Support/TalvoIPRouting"));
    EXPECT_EQ(RootRoutingStore::hash(viewOf("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(RootRoutingStoreFiles, MissingDirectoryReadsAsEmptyAndIsCreatedOnFirstWrite) {
    // Reading a store that does not exist yet gives not running and no verified core, and creates
    // nothing.
    EXPECT_FALSE(store.isRunning());
    EXPECT_EQ(systemRoutingErrorOf([&] { store.verifiedCore(); }), SystemRoutingError::signature);
    EXPECT_FALSE(fs::exists(root));

    // The first install creates the directory at 0700, the core at 0500, its checksum at 0600 and
    // the lock file at 0600, and nothing else.
    EXPECT_EQ(install(coreBytes, sha256Hex(coreBytes)), path("core"));
    EXPECT_EQ(modeOf(root), 0700);
    EXPECT_EQ(modeOf(path("core")), 0500);
    EXPECT_EQ(modeOf(path("core.sha256")), 0600);
    EXPECT_EQ(modeOf(path("routing.lock")), 0600);
    EXPECT_EQ(test::readFile(path("core")), coreBytes);
    EXPECT_EQ(test::readFile(path("core.sha256")), sha256Hex(coreBytes));
    EXPECT_EQ(entries(), (std::vector<std::string>{"core", "core.sha256", "routing.lock"}));
    EXPECT_EQ(store.verifiedCore(), path("core"));
    EXPECT_FALSE(store.isRunning());
}

TEST_F(RootRoutingStoreFiles, UnsoundDirectoryIsRefused) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const fs::path elsewhere = parent / "elsewhere";
    const Case cases[] = {
        {"symbolic link to a sound directory",
         [&] {
             fs::create_directory(elsewhere);
             ::chmod(elsewhere.c_str(), 0700);
             fs::create_directory_symlink(elsewhere, root);
         }},
        {"group-readable", [&] { makeRoot(), ::chmod(root.c_str(), 0750); }},
        {"world-searchable", [&] { makeRoot(), ::chmod(root.c_str(), 0701); }},
        {"a regular file", [&] { parent.write("TalvoIPRouting", "", 0600); }},
    };
    for (const auto& c : cases) {
        // Each case starts with neither the store nor the link target present; remove_all removes
        // a symbolic link itself, not its target.
        fs::remove_all(root);
        fs::remove_all(elsewhere);
        c.arrange();
        EXPECT_EQ(systemRoutingErrorOf([&] { store.isRunning(); }), SystemRoutingError::ownership) << c.name;
        EXPECT_EQ(systemRoutingErrorOf([&] { store.verifiedCore(); }), SystemRoutingError::ownership) << c.name;
        EXPECT_EQ(systemRoutingErrorOf([&] { install(coreBytes, sha256Hex(coreBytes)); }), SystemRoutingError::ownership)
            << c.name;
        // The install through the symbolic link wrote nothing into the link's target.
        EXPECT_FALSE(fs::exists(elsewhere / "core")) << c.name;
    }
}

TEST_F(RootRoutingStoreFiles, DirectoryOfAnotherOwnerIsRefused) {
    makeRoot();
    // A store that expects another owner refuses a directory made by the test user.
    const RootRoutingStore foreign(root, ::geteuid() + 1);
    EXPECT_EQ(systemRoutingErrorOf([&] { foreign.isRunning(); }), SystemRoutingError::ownership);
    EXPECT_EQ(systemRoutingErrorOf([&] { foreign.verifiedCore(); }), SystemRoutingError::ownership);
}

TEST_F(RootRoutingStoreFiles, UnsafeParentStopsCreation) {
    for (const int mode : {0775, 0757}) {
        ::chmod(parent.path().c_str(), mode);
        EXPECT_EQ(systemRoutingErrorOf([&] { install(coreBytes, sha256Hex(coreBytes)); }), SystemRoutingError::ownership)
            << std::oct << mode;
        EXPECT_FALSE(fs::exists(root));
    }
    ::chmod(parent.path().c_str(), 0755);
    // Taking the lease with the wrong owner also leaves the directory uncreated.
    EXPECT_EQ(systemRoutingErrorOf([&] { RootRoutingStore(root, ::geteuid() + 1).acquireLease(); }),
              SystemRoutingError::ownership);
    EXPECT_FALSE(fs::exists(root));
}

// Each unsound "core" is refused by the verification, by a new installation
// and by discarding alike, and is left exactly as it was.
TEST_F(RootRoutingStoreFiles, UnsoundFilesAreRefusedAndLeftAlone) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"symbolic link to a sound file",
         [&] {
             put("real", coreBytes, 0500);
             fs::create_symlink(path("real"), path("core"));
         }},
        {"dangling symbolic link", [&] { makeRoot(), fs::create_symlink(path("nowhere"), path("core")); }},
        {"second hard link",
         [&] {
             put("core", coreBytes, 0500);
             // The extra link lives outside the store, yet it still gives the core a link count of
             // two.
             fs::create_hard_link(path("core"), parent / "copy");
         }},
        {"group-readable", [&] { put("core", coreBytes, 0540); }},
        {"world-readable", [&] { put("core", coreBytes, 0644); }},
        {"a directory", [&] { makeRoot(), fs::create_directory(path("core")), ::chmod(path("core").c_str(), 0700); }},
        {"a FIFO", [&] { makeRoot(), ::mkfifo(path("core").c_str(), 0600); }},
        {"one byte over 64 MiB",
         [&] {
             put("core", "", 0500);
             fs::resize_file(path("core"), RootRoutingStore::coreCap + 1);
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(root);
        fs::remove(parent / "copy");
        c.arrange();
        // The checksum is correct in each case, so only the core's own defect causes the refusal.
        put("core.sha256", sha256Hex(coreBytes));
        const fs::file_status before = fs::symlink_status(path("core"));
        EXPECT_EQ(systemRoutingErrorOf([&] { store.verifiedCore(); }), SystemRoutingError::ownership) << c.name;
        EXPECT_EQ(systemRoutingErrorOf([&] { install(coreBytes, sha256Hex(coreBytes)); }), SystemRoutingError::ownership)
            << c.name;
        // Neither call replaced the unsound entry or changed its mode, and no staged copy stayed
        // behind.
        EXPECT_EQ(fs::symlink_status(path("core")).type(), before.type()) << c.name;
        EXPECT_EQ(fs::symlink_status(path("core")).permissions(), before.permissions()) << c.name;
        EXPECT_FALSE(fs::exists(path("core.next"))) << c.name;
    }
}

TEST_F(RootRoutingStoreFiles, FileOfAnotherOwnerIsRefused) {
    // Only root may give a file to another user, so the test is skipped otherwise.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    installGoodCore();
    ASSERT_EQ(::chown(path("core").c_str(), 12345, 12345), 0);
    EXPECT_EQ(systemRoutingErrorOf([&] { store.verifiedCore(); }), SystemRoutingError::ownership);
    EXPECT_EQ(systemRoutingErrorOf([&] { install(coreBytes, sha256Hex(coreBytes)); }), SystemRoutingError::ownership);
}

TEST_F(RootRoutingStoreFiles, SizeCapsAreInclusive) {
    // A checksum file of exactly 65536 bytes is read (and found wrong); one
    // byte more is refused before it is read.
    installGoodCore();
    put("core.sha256", std::string(RootRoutingStore::recordCap, 'a'));
    EXPECT_EQ(systemRoutingErrorOf([&] { store.verifiedCore(); }), SystemRoutingError::signature);
    put("core.sha256", std::string(RootRoutingStore::recordCap + 1, 'a'));
    EXPECT_EQ(systemRoutingErrorOf([&] { store.verifiedCore(); }), SystemRoutingError::ownership);
    // Nor is such a file ever replaced.
    EXPECT_EQ(systemRoutingErrorOf([&] { install(coreBytes, sha256Hex(coreBytes)); }), SystemRoutingError::ownership);
    EXPECT_EQ(fs::file_size(path("core.sha256")), RootRoutingStore::recordCap + 1);
    fs::remove(path("core.sha256"));

    // The core cap is inclusive too: exactly coreCap bytes install and verify, one byte more is
    // refused as ownership, and the installed core and its checksum stay as they were.
    const std::string largest(RootRoutingStore::coreCap, 'x');
    EXPECT_EQ(install(largest, sha256Hex(largest)), path("core"));
    EXPECT_EQ(store.verifiedCore(), path("core"));
    const std::string tooLarge(RootRoutingStore::coreCap + 1, 'x');
    EXPECT_EQ(systemRoutingErrorOf([&] { install(tooLarge, sha256Hex(tooLarge)); }), SystemRoutingError::ownership);
    EXPECT_EQ(fs::file_size(path("core")), RootRoutingStore::coreCap);
    EXPECT_EQ(test::readFile(path("core.sha256")), sha256Hex(largest));
}

TEST_F(RootRoutingStoreFiles, InstallationChecksTheBytesFirst) {
    const std::string upper = [] {
        std::string hex = sha256Hex(coreBytes);
        for (char& c : hex) {
            c = char(std::toupper(static_cast<unsigned char>(c)));
        }
        return hex;
    }();
    // The expected hash must be lowercase hex, an empty core is refused even with its correct
    // hash, and a mismatch is refused. Each refusal comes before anything is staged, though the
    // directory and lock file already exist.
    EXPECT_EQ(systemRoutingErrorOf([&] { install(coreBytes, upper); }), SystemRoutingError::signature);
    EXPECT_EQ(systemRoutingErrorOf([&] { install("", sha256Hex("")); }), SystemRoutingError::signature);
    EXPECT_EQ(systemRoutingErrorOf([&] { install(coreBytes, sha256Hex("other")); }), SystemRoutingError::signature);
    EXPECT_EQ(entries(), std::vector<std::string>{"routing.lock"});
}

TEST_F(RootRoutingStoreFiles, VerificationSeesTheStagedCopyAndItsFailureChangesNothing) {
    installGoodCore();
    const std::string next = "#!/bin/sh\necho next core\n";
    int calls = 0;
    // The callback runs on the staged copy, core.next, still at mode 0600 with the new bytes; its
    // exception passes out unchanged and leaves the installed core, checksum and directory as
    // before.
    const auto failing = [&](const fs::path& staged) {
        ++calls;
        EXPECT_EQ(staged, path("core.next"));
        EXPECT_EQ(test::readFile(staged), next);
        EXPECT_EQ(modeOf(staged), 0600);
        throw std::runtime_error("not signed");
    };
    EXPECT_THROW(store.installCore(viewOf(next), sha256Hex(next), failing), std::runtime_error);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(test::readFile(path("core")), coreBytes);
    EXPECT_EQ(test::readFile(path("core.sha256")), sha256Hex(coreBytes));
    EXPECT_EQ(entries(), (std::vector<std::string>{"core", "core.sha256", "routing.lock"}));

    // A callback that returns lets the staged copy replace the core.
    EXPECT_EQ(store.installCore(viewOf(next), sha256Hex(next), [](const fs::path&) {}), path("core"));
    EXPECT_EQ(test::readFile(path("core")), next);
    EXPECT_EQ(store.verifiedCore(), path("core"));
}

TEST_F(RootRoutingStoreFiles, LeftoversOfAnInterruptedInstallation) {
    // A crash after the move and before the checksum: the new core stands
    // beside the old checksum and is refused until the next installation.
    installGoodCore();
    put("core", "#!/bin/sh\necho newer\n", 0500);
    // A core whose bytes no longer match the record, or a core with no record at all, gives
    // signature.
    EXPECT_EQ(systemRoutingErrorOf([&] { store.verifiedCore(); }), SystemRoutingError::signature);
    fs::remove(path("core.sha256"));
    EXPECT_EQ(systemRoutingErrorOf([&] { store.verifiedCore(); }), SystemRoutingError::signature);

    // A staged copy made executable but never moved, and temporary files of
    // cut-short writes: the next installation replaces the first and removes
    // the others, and nothing that only resembles them.
    put("core.next", "stale", 0500);
    const test::TemporaryLeftovers leftovers(root);
    EXPECT_EQ(install(coreBytes, sha256Hex(coreBytes)), path("core"));
    EXPECT_EQ(store.verifiedCore(), path("core"));
    // Only the matching temporaries were removed, and the link's target still holds its text.
    EXPECT_EQ(leftovers.remaining(), leftovers.kept());
    EXPECT_EQ(test::readFile(leftovers.linkTarget()), "target");
    EXPECT_FALSE(fs::exists(path("core.next")));
}

TEST_F(RootRoutingStoreFiles, RecordedChecksumMustMatchExactly) {
    installGoodCore();
    // A trailing newline is enough to make the record differ.
    put("core.sha256", sha256Hex(coreBytes) + "\n");
    EXPECT_EQ(systemRoutingErrorOf([&] { store.verifiedCore(); }), SystemRoutingError::signature);
}

TEST_F(RootRoutingStoreFiles, UnsoundLockFileStopsEveryLockOperation) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"not empty", [&] { put("routing.lock", "1"); }},
        {"group-writable", [&] { put("routing.lock", "", 0620); }},
        {"symbolic link", [&] { put("real.lock", ""), fs::create_symlink(path("real.lock"), path("routing.lock")); }},
        {"a directory",
         [&] { makeRoot(), fs::create_directory(path("routing.lock")), ::chmod(path("routing.lock").c_str(), 0700); }},
    };
    for (const auto& c : cases) {
        // Each lock-file defect (contents, group write, a link, a directory) gives ownership for
        // status, lease and install alike, and install then writes no core.
        fs::remove_all(root);
        c.arrange();
        EXPECT_EQ(systemRoutingErrorOf([&] { store.isRunning(); }), SystemRoutingError::ownership) << c.name;
        EXPECT_EQ(systemRoutingErrorOf([&] { store.acquireLease(); }), SystemRoutingError::ownership) << c.name;
        EXPECT_EQ(systemRoutingErrorOf([&] { install(coreBytes, sha256Hex(coreBytes)); }), SystemRoutingError::ownership)
            << c.name;
        EXPECT_FALSE(fs::exists(path("core"))) << c.name;
    }
}

TEST_F(RootRoutingStoreFiles, LeaseInThisProcessBlocksLockedOperations) {
    auto lease = store.acquireLease();
    // The lease descriptor lacks close-on-exec, so a program started from this process keeps the
    // lock.
    EXPECT_GE(lease->descriptor(), 0);
    EXPECT_EQ(::fcntl(lease->descriptor(), F_GETFD) & FD_CLOEXEC, 0);
    // A flock belongs to one open description, so another descriptor of the
    // same process sees the lease as held.
    EXPECT_TRUE(store.isRunning());
    // While the lease is held, a second lease or an install fails with recovery; reset releases
    // the lock.
    EXPECT_EQ(systemRoutingErrorOf([&] { store.acquireLease(); }), SystemRoutingError::recovery);
    EXPECT_EQ(systemRoutingErrorOf([&] { install(coreBytes, sha256Hex(coreBytes)); }), SystemRoutingError::recovery);
    lease.reset();
    EXPECT_FALSE(store.isRunning());
    EXPECT_EQ(install(coreBytes, sha256Hex(coreBytes)), path("core"));
}

TEST_F(RootRoutingStoreFiles, LeaseHeldByAnotherProcess) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // In the child any failure falls to _exit(1), which closes the child's write end, so the
    // parent's read returns 0 and its assertion fails instead of waiting; _exit also skips the
    // test process's exit handlers in the forked copy.
    if (holder == 0) {
        try {
            RootRoutingStore own(root, ::geteuid());
            auto lease = own.acquireLease();
            (void)!::write(ready[1], "L", 1);
            ::pause();
        } catch (...) {
        }
        ::_exit(1);
    }
    // Once the parent closes its own write end, only the child keeps the pipe open, so the read
    // returns the child's byte or, if the child exits first, end of file.
    test::ReapedChild holding(holder);
    ::close(ready[1]);
    char signal = 0;
    ASSERT_EQ(::read(ready[0], &signal, 1), 1);
    ::close(ready[0]);

    // A lease held by another process shows as running, and install and a new lease fail with
    // recovery.
    EXPECT_TRUE(store.isRunning());
    EXPECT_EQ(systemRoutingErrorOf([&] { install(coreBytes, sha256Hex(coreBytes)); }), SystemRoutingError::recovery);
    EXPECT_EQ(systemRoutingErrorOf([&] { store.acquireLease(); }), SystemRoutingError::recovery);

    // Once the holder has ended, the lock is free again and install succeeds.
    holding.end();
    EXPECT_FALSE(store.isRunning());
    EXPECT_EQ(install(coreBytes, sha256Hex(coreBytes)), path("core"));
}

TEST_F(RootRoutingStoreFiles, LeaseSurvivesExec) {
    auto lease = store.acquireLease();
    int exec[2];
    // A close-on-exec pipe: the child's write end closes exactly when its exec succeeds.
    ASSERT_EQ(::pipe2(exec, O_CLOEXEC), 0);
    const pid_t core = ::fork();
    ASSERT_GE(core, 0);
    // execl returns only on failure, and _exit(127) then ends the child.
    if (core == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    test::ReapedChild running(core);
    // The child's end of the pipe closes at its exec: only then has the
    // lease crossed it, however soon the forked child gets to run.
    ::close(exec[1]);
    char none = 0;
    ASSERT_EQ(::read(exec[0], &none, 1), 0);
    ::close(exec[0]);
    // The program that replaced the forked child now holds the only
    // remaining descriptor of the lease.
    lease.reset();
    // The lock stays held by the program that replaced the child even after the test drops its own
    // descriptor, and it is released when that program ends.
    EXPECT_TRUE(store.isRunning());
    running.end();
    EXPECT_FALSE(store.isRunning());
}

}  // namespace
}  // namespace talvo
