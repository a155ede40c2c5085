/*
 * Tests PrivateFiles, which reads, writes and removes single-name files under one root and refuses
 * entries or a root that are not the user's owner-only regular files or directories. Entry and
 * directory cases are tables, each run in a fresh temporary directory. A Snapshot taken with lstat
 * before and after proves a refused call changed nothing, and a separate beside directory proves
 * links are never followed. FailingCalls replaces the real FileCalls to fail each step of a write
 * one at a time. TemporaryLeftovers checks that writes and removals clear stray temporaries. Cases
 * that hand an entry to another user run only as root.
 */
#include "TalvoMac/base/PrivateFiles.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/TempDir.hpp"
#include "tests/support/TemporaryLeftovers.hpp"
#include "tests/support/UserFacingTesting.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::sentenceOf;

// The sentences expected on refusal; sentenceOf yields one of them from a thrown error, or nullopt
// when the call did not throw.
const std::string protectedFile = "受保护文件的所有者或权限不符，未读取或覆盖。";
const std::string refusedDirectory = "数据目录已有其他所有者、链接或过宽权限；已停止。请在隔离测试账户中检查。";
const std::string cannotCreate = "无法创建私有配置。";
const std::string cannotRename = "无法安全保存配置，原文件未被替换。";

// Owner given through lchown to build another user's entry; changing ownership needs root, hence
// the needsRoot cases.
constexpr uid_t otherUser = 54321;
constexpr const char* fileName = "receipt.json";

// geteuid is used because lchown permission depends on the effective uid.
bool isRoot() { return ::geteuid() == 0; }

// What lstat and the contents say about one directory entry, so a test can
// prove an operation left it exactly as it was.
struct Snapshot {
    bool exists = false;
    // Full st_mode, type bits included, so tests mask with 07777 to compare permissions alone.
    mode_t mode = 0;
    uid_t owner = 0;
    std::string content;  // a file's bytes or a link's target

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// lstat records a link as itself, never its target. A missing entry yields a default Snapshot,
// which equals Snapshot{} as the remove checks rely on. Directories keep empty content, so only
// their mode and owner are compared.
Snapshot snapshot(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return {};
    }
    Snapshot taken{true, status.st_mode, status.st_uid, ""};
    if (S_ISLNK(status.st_mode)) {
        taken.content = fs::read_symlink(path).string();
    } else if (S_ISREG(status.st_mode)) {
        taken.content = readFile(path);
    }
    return taken;
}

// The tests count any name that starts with a dot and ends in .tmp as a temporary left by a write.
std::vector<std::string> temporaryFiles(const fs::path& directory) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".") && name.ends_with(".tmp")) {
            found.push_back(name);
        }
    }
    return found;
}

// The chmod after writing makes the final mode exactly the given one whatever the umask. The path
// is returned so a target can go straight into create_symlink.
fs::path writeFileAt(const fs::path& path, std::string_view contents, mode_t mode) {
    std::ofstream(path, std::ios::binary) << contents;
    ::chmod(path.c_str(), mode);
    return path;
}

// Missing parents get default modes; chmod applies only to the last component.
fs::path makeDirectory(const fs::path& path, mode_t mode = 0700) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path;
}

// absent: read gives nullopt, write creates, remove changes nothing. accepted: read returns the
// old bytes, write replaces them, remove deletes. refused: every operation throws the
// protected-file sentence and leaves the entry as it was.
enum class Outcome { absent, accepted, refused };

struct EntryCase {
    const char* kind;
    // Makes the entry at `entry`; `beside` is a directory outside the root
    // for link targets.
    std::function<void(const fs::path& entry, const fs::path& beside)> make;
    Outcome outcome;
    bool needsRoot = false;
};

// 0400 is accepted, while 0640 and 0601 show that any group or other bit is refused. A link is
// refused even when its target is private. A dangling link counts as absent, so a write replaces
// it with a regular 0600 file and a remove leaves it in place.
const EntryCase entryCases[] = {
    {"nothing", [](auto&, auto&) {}, Outcome::absent},
    {"own file 0600", [](auto& entry, auto&) { writeFileAt(entry, "old", 0600); }, Outcome::accepted},
    {"own file 0400", [](auto& entry, auto&) { writeFileAt(entry, "old", 0400); }, Outcome::accepted},
    {"group bit 0640", [](auto& entry, auto&) { writeFileAt(entry, "old", 0640); }, Outcome::refused},
    {"other bit 0601", [](auto& entry, auto&) { writeFileAt(entry, "old", 0601); }, Outcome::refused},
    {"another user's file",
     [](auto& entry, auto&) {
         writeFileAt(entry, "old", 0600);
         // ASSERT here returns only from the lambda, so a failed chown is recorded but the
         // operation still runs.
         ASSERT_EQ(::lchown(entry.c_str(), otherUser, otherUser), 0);
     },
     Outcome::refused, true},
    {"link to a private file",
     [](auto& entry, auto& beside) { fs::create_symlink(writeFileAt(beside / "target", "old", 0600), entry); },
     Outcome::refused},
    {"dangling link", [](auto& entry, auto& beside) { fs::create_symlink(beside / "missing", entry); },
     Outcome::absent},
    {"directory", [](auto& entry, auto&) { makeDirectory(entry); }, Outcome::refused},
};

// Reads, writes and removes at an entry of each case whose need of root is
// `rootOnly`.
void checkEntries(bool rootOnly) {
    for (const EntryCase& entryCase : entryCases) {
        SCOPED_TRACE(entryCase.kind);
        // Each table entry runs in exactly one of the two tests, the root-only ones only when
        // needsRoot matches.
        if (entryCase.needsRoot != rootOnly) {
            continue;
        }
        for (const char* operation : {"read", "write", "remove"}) {
            SCOPED_TRACE(operation);
            // A new temporary directory for each operation, since write and remove change the
            // entry the next operation would see.
            test::TempDir temp;
            const fs::path root = makeDirectory(temp / "data");
            const fs::path beside = makeDirectory(temp / "beside");
            const fs::path entry = root / fileName;
            entryCase.make(entry, beside);
            const PrivateFiles files(root);
            const Snapshot before = snapshot(entry);
            // Only the private-link case creates beside/target; elsewhere both snapshots are of a
            // missing entry.
            const Snapshot besideBefore = snapshot(beside / "target");

            if (std::string(operation) == "read") {
                std::optional<Bytes> read;
                const auto refusal = sentenceOf([&] { read = files.read(fileName); });
                if (entryCase.outcome == Outcome::refused) {
                    EXPECT_EQ(refusal, protectedFile);
                } else {
                    EXPECT_EQ(refusal, std::nullopt);
                    EXPECT_EQ(read, entryCase.outcome == Outcome::accepted ? std::optional(bytesOf("old"))
                                                                           : std::nullopt);
                }
                // Even an accepted read must leave mode and content untouched.
                EXPECT_EQ(snapshot(entry), before);
            } else if (std::string(operation) == "write") {
                const auto refusal = sentenceOf([&] { files.write(bytesOf("new"), fileName); });
                if (entryCase.outcome == Outcome::refused) {
                    EXPECT_EQ(refusal, protectedFile);
                    EXPECT_EQ(snapshot(entry), before);
                } else {
                    EXPECT_EQ(refusal, std::nullopt);
                    const Snapshot after = snapshot(entry);
                    EXPECT_TRUE(S_ISREG(after.mode));
                    EXPECT_EQ(after.mode & 07777, 0600u);
                    EXPECT_EQ(after.content, "new");
                }
                // Neither a refused nor a successful write may leave a temporary file in the root.
                EXPECT_TRUE(temporaryFiles(root).empty());
            } else {
                const auto refusal = sentenceOf([&] { files.remove(fileName); });
                EXPECT_EQ(refusal, entryCase.outcome == Outcome::refused ? std::optional(protectedFile)
                                                                         : std::nullopt);
                // An accepted entry is deleted; refused and absent entries, including a dangling
                // link, stay exactly as before.
                EXPECT_EQ(snapshot(entry), entryCase.outcome == Outcome::accepted ? Snapshot{} : before);
            }
            // A link's target is never read through, written or removed.
            EXPECT_EQ(snapshot(beside / "target"), besideBefore);
        }
    }
}

TEST(PrivateFilesEntries, ReadWriteAndRemoveTouchOnlyPrivateRegularFiles) { checkEntries(false); }

TEST(PrivateFilesEntries, AnotherUsersFileIsNeitherReadWrittenNorRemoved) {
    if (!isRoot()) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    checkEntries(true);
}

// changeTime gives nullopt for a missing file and the lstat change time for a private one. After a
// chmod to 0644 it refuses with the same sentence as read.
TEST(PrivateFilesEntries, TheChangeTimeIsTheFilesOwnUnderTheChecksOfRead) {
    test::TempDir temp;
    const PrivateFiles files(temp / "data");
    EXPECT_EQ(files.changeTime("receipt.json"), std::nullopt);
    files.write(bytesOf("{}"), "receipt.json");
    struct stat status {};
    ASSERT_EQ(::lstat((files.root() / "receipt.json").c_str(), &status), 0);
    EXPECT_EQ(files.changeTime("receipt.json"), changeTimeOf(status));
    ::chmod((files.root() / "receipt.json").c_str(), 0644);
    EXPECT_EQ(sentenceOf([&] { files.changeTime("receipt.json"); }), protectedFile);
}

// The root sits several levels below missing directories. The checks show that both the root and
// its parent end at 0700, and that an empty write leaves a readable empty file rather than
// nothing.
TEST(PrivateFilesDirectory, WritingIntoAMissingDirectoryCreatesItOwnerOnly) {
    test::TempDir temp;
    const fs::path root = temp / "home" / "Library" / "Application Support" / "TalvoIP";
    const PrivateFiles files(root);

    files.write({}, "empty.json");
    files.write(bytesOf("{\"a\":1}"), "config.json");

    EXPECT_EQ(snapshot(root).mode & 07777, 0700u);
    EXPECT_EQ(snapshot(root.parent_path()).mode & 07777, 0700u);
    EXPECT_EQ(snapshot(root / "empty.json").mode & 07777, 0600u);
    EXPECT_EQ(readFile(root / "empty.json"), "");
    EXPECT_EQ(files.read("config.json"), bytesOf("{\"a\":1}"));
    EXPECT_EQ(files.read("empty.json"), Bytes{});
}

// Every directory case is refused, unlike entries; a link to an owner-only directory is refused as
// well.
struct DirectoryCase {
    const char* kind;
    std::function<void(const fs::path& root, const fs::path& beside)> make;
    bool needsRoot = false;
};

const DirectoryCase directoryCases[] = {
    {"group bits 0750", [](auto& root, auto&) { makeDirectory(root, 0750); }},
    {"other bits 0701", [](auto& root, auto&) { makeDirectory(root, 0701); }},
    {"link to an owner-only directory", [](auto& root, auto& beside) { fs::create_symlink(beside, root); }},
    {"regular file", [](auto& root, auto&) { writeFileAt(root, "not a directory", 0600); }},
    {"another user's directory",
     [](auto& root, auto&) {
         makeDirectory(root);
         ASSERT_EQ(::lchown(root.c_str(), otherUser, otherUser), 0);
     },
     true},
};

// Each case must make prepareDirectory, write and removeDirectory throw the directory sentence. It
// must also leave the root's lstat view unchanged and add nothing to beside, which one case uses
// as the link target.
void checkDirectories(bool rootOnly) {
    for (const DirectoryCase& directoryCase : directoryCases) {
        SCOPED_TRACE(directoryCase.kind);
        if (directoryCase.needsRoot != rootOnly) {
            continue;
        }
        test::TempDir temp;
        const fs::path root = temp / "data";
        const fs::path beside = makeDirectory(temp / "beside");
        directoryCase.make(root, beside);
        const PrivateFiles files(root);
        const Snapshot before = snapshot(root);

        EXPECT_EQ(sentenceOf([&] { files.prepareDirectory(); }), refusedDirectory);
        EXPECT_EQ(sentenceOf([&] { files.write(bytesOf("new"), fileName); }), refusedDirectory);
        EXPECT_EQ(sentenceOf([&] { files.removeDirectory(); }), refusedDirectory);
        EXPECT_EQ(snapshot(root), before);
        EXPECT_TRUE(fs::is_empty(beside));
    }
}

TEST(PrivateFilesDirectory, RefusesADirectoryThatIsNotTheUsersOwn) { checkDirectories(false); }

TEST(PrivateFilesDirectory, RefusesAnotherUsersDirectory) {
    if (!isRoot()) {
        GTEST_SKIP() << "giving a directory to another user needs root";
    }
    checkDirectories(true);
}

// removeDirectory does nothing for a missing root or for a root that still holds a file, and
// removes the root only once the last file is gone; none of these calls throw.
TEST(PrivateFilesDirectory, RemovesTheDirectoryOnlyWhenEmpty) {
    test::TempDir temp;
    const PrivateFiles missing(temp / "missing");
    EXPECT_NO_THROW(missing.removeDirectory());

    const fs::path root = makeDirectory(temp / "data");
    const PrivateFiles files(root);
    files.write(bytesOf("x"), "ui.lock");
    EXPECT_NO_THROW(files.removeDirectory());
    EXPECT_TRUE(fs::exists(root / "ui.lock"));

    files.remove("ui.lock");
    EXPECT_NO_THROW(files.removeDirectory());
    EXPECT_FALSE(fs::exists(root));
}

// File calls that fail one chosen call with EIO and otherwise make the real one.
class FailingCalls : public FileCalls {
public:
    enum class Call { open, write, fsync, close, rename };
    explicit FailingCalls(Call failing) : failing_(failing) {}

    int open(const char* path, int flags, mode_t mode) const override {
        return fail(Call::open) ? -1 : FileCalls::open(path, flags, mode);
    }
    ssize_t write(int fd, const void* data, std::size_t size) const override {
        return fail(Call::write) ? -1 : FileCalls::write(fd, data, size);
    }
    int fsync(int fd) const override { return fail(Call::fsync) ? -1 : FileCalls::fsync(fd); }
    int close(int fd) const override {
        // The descriptor is closed either way, as close(2) does.
        const int result = FileCalls::close(fd);
        return fail(Call::close) ? -1 : result;
    }
    int rename(const char* from, const char* to) const override {
        return fail(Call::rename) ? -1 : FileCalls::rename(from, to);
    }

private:
    // errno is set to EIO before the failure is reported, so PrivateFiles sees the errno a real
    // failed call would leave; the system_error cases then find EIO in the thrown code.
    bool fail(Call call) const {
        if (call != failing_) {
            return false;
        }
        errno = EIO;
        return true;
    }

    Call failing_;
};

// Each step is failed both over an existing file and into an empty root. open and rename failures
// carry their own sentences, while write, fsync and close failures surface as std::system_error.
// In every case the target's snapshot is unchanged and no .tmp file remains.
TEST(PrivateFilesReplacement, AFailedStepLeavesTheTargetAndNoTemporaryFile) {
    struct FailureCase {
        FailingCalls::Call call;
        const char* name;
        // the sentence, or none for the system error
        std::optional<std::string> sentence;
    };
    const FailureCase cases[] = {
        {FailingCalls::Call::open, "create", cannotCreate},
        {FailingCalls::Call::write, "write", std::nullopt},
        {FailingCalls::Call::fsync, "flush", std::nullopt},
        {FailingCalls::Call::close, "close", std::nullopt},
        {FailingCalls::Call::rename, "rename", cannotRename},
    };
    for (const FailureCase& failure : cases) {
        SCOPED_TRACE(failure.name);
        for (const bool existing : {true, false}) {
            SCOPED_TRACE(existing ? "over an existing file" : "a new file");
            test::TempDir temp;
            const fs::path root = makeDirectory(temp / "data");
            if (existing) {
                temp.write("data/config.json", "old", 0600);
            }
            const FailingCalls calls(failure.call);
            const PrivateFiles files(root, calls);
            const Snapshot before = snapshot(root / "config.json");

            if (failure.sentence) {
                EXPECT_EQ(sentenceOf([&] { files.write(bytesOf("new"), "config.json"); }), failure.sentence);
            } else {
                try {
                    files.write(bytesOf("new"), "config.json");
                    // Reached only if the write did not throw.
                    ADD_FAILURE() << "the write succeeded";
                } catch (const std::system_error& error) {
                    EXPECT_EQ(error.code().value(), EIO);
                }
            }
            EXPECT_EQ(snapshot(root / "config.json"), before);
            EXPECT_TRUE(temporaryFiles(root).empty());
        }
    }
}

// TemporaryLeftovers is built on the root before the write, and afterwards the entries remaining
// must equal the ones it reports as kept.
TEST(PrivateFilesReplacement, AWriteRemovesTemporariesThatKilledWritesLeft) {
    test::TempDir temp;
    const PrivateFiles files(temp / "data");
    files.prepareDirectory();
    const test::TemporaryLeftovers leftovers(files.root());
    files.write(bytesOf("new"), "config.json");
    EXPECT_EQ(leftovers.remaining(), leftovers.kept());
    EXPECT_EQ(readFile(files.root() / "config.json"), "new");
}

TEST(PrivateFilesReplacement, ADeletionRemovesTemporariesThatKilledWritesLeft) {
    // Runs with and without an existing file, so clearing leftovers must not depend on there being
    // something to delete.
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present);
        test::TempDir temp;
        const PrivateFiles files(temp / "data");
        files.prepareDirectory();
        if (present) {
            files.write(bytesOf("old"), "config.json");
        }
        const test::TemporaryLeftovers leftovers(files.root());
        files.remove("config.json");
        EXPECT_EQ(leftovers.remaining(), leftovers.kept());
        EXPECT_FALSE(files.read("config.json"));
    }
}

// An empty name, dot, dot-dot and any name with a slash throw invalid_argument for both write and
// read. The last check confirms that nothing named escape appears above the temporary directory.
TEST(PrivateFilesReplacement, NamesMustBeSingleComponents) {
    test::TempDir temp;
    const PrivateFiles files(temp / "data");
    for (const char* name : {"", ".", "..", "../escape", "a/b"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(files.write(bytesOf("x"), name), std::invalid_argument);
        EXPECT_THROW(files.read(name), std::invalid_argument);
    }
    EXPECT_FALSE(fs::exists(temp.path().parent_path() / "escape"));
}

}  // namespace
}  // namespace talvo
