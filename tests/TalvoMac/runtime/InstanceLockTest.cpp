/*
 * Checks that InstanceLock lets one holder at a time take ui.lock in the private data directory,
 * whether the rival is in this process or in another one. A refusal comes out as the fixed
 * lockTaken sentence through lockRefusal. Child processes are started through posix_spawn with no
 * file actions, so the tests can show the lock's descriptor is not inherited; the last two tests
 * cover a symlink in the lock's place and a directory with too wide permissions.
 */
#include "TalvoMac/runtime/InstanceLock.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "tests/TalvoMac/runtime/ChildProgram.hpp"
#include "tests/support/ReapedChild.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UserFacingTesting.hpp"

extern char** environ;

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::sentenceOf;

const std::string lockTaken = "已有安装或维护窗口正在运行，请切换到原窗口。";

// The lock is taken and released inside the lambda, so nullopt means it could be taken at that
// moment.
std::optional<std::string> lockRefusal(const PrivateFiles& files) {
    return sentenceOf([&] { InstanceLock lock(files); });
}

// Starts the child program the way a careless spawner would: every
// descriptor that is not close-on-exec goes with it.
pid_t spawnInheriting(const std::vector<std::string>& arguments) {
    // argv starts with the child program's own path, then the given arguments, and ends with the
    // null pointer posix_spawn requires.
    std::vector<std::string> texts = {test::childProgram.string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // No file actions and no attributes, so only the close-on-exec flag decides which descriptors
    // the child keeps.
    EXPECT_EQ(::posix_spawn(&pid, test::childProgram.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

TEST(InstanceLock, OneHolderAtATimeWithinTheProcess) {
    test::TempDir temp;
    const PrivateFiles files(temp / "data");
    auto first = std::make_unique<InstanceLock>(files);
    EXPECT_EQ(lockRefusal(files), lockTaken);
    // Releasing the first holder frees the lock for the next.
    first.reset();
    EXPECT_EQ(lockRefusal(files), std::nullopt);
    // The lock file stays for the next holder.
    EXPECT_TRUE(fs::is_regular_file(temp / "data" / "ui.lock"));
}

TEST(InstanceLock, RefusedWhileAnotherProcessHoldsIt) {
    test::TempDir temp;
    const PrivateFiles files(temp / "data");
    files.prepareDirectory();
    // The child takes the lock on the given path and then creates the ready file; awaiting that
    // file keeps the check from running before the child holds the lock.
    test::ReapedChild holder(spawnInheriting({"lock", (temp / "data" / "ui.lock").string(), (temp / "ready").string()}));
    ASSERT_TRUE(test::awaitFile(temp / "ready"));
    EXPECT_EQ(lockRefusal(files), lockTaken);
    // Once the child has ended, the lock can be taken again.
    holder.end();
    EXPECT_EQ(lockRefusal(files), std::nullopt);
}

TEST(InstanceLock, AChildStartedWhileItIsHeldDoesNotInheritIt) {
    test::TempDir temp;
    const PrivateFiles files(temp / "data");
    const InstanceLock lock(files);
    const test::ReapedChild child(spawnInheriting({"hang", (temp / "pid").string()}));
    ASSERT_TRUE(test::awaitFile(temp / "pid"));
    // An inherited descriptor would keep the lock after this process ended,
    // and no later copy of the app could start.
    const fs::path lockFile = fs::canonical(temp / "data" / "ui.lock");
    // Walks the child's open descriptors under /proc and compares each link's target with the lock
    // file's canonical path.
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(child.pid()) / "fd")) {
        std::error_code ignored;
        EXPECT_NE(fs::read_symlink(entry.path(), ignored), lockFile) << entry.path();
    }
}

TEST(InstanceLock, ALinkNamedLikeTheLockFileIsRefusedWithoutFollowingIt) {
    test::TempDir temp;
    const PrivateFiles files(temp / "data");
    files.prepareDirectory();
    fs::create_symlink(temp / "elsewhere", temp / "data" / "ui.lock");
    // The link is refused as if the lock were taken, and its target is never created.
    EXPECT_EQ(lockRefusal(files), lockTaken);
    EXPECT_FALSE(fs::exists(temp / "elsewhere"));
}

TEST(InstanceLock, ARefusedDirectoryStopsItWithTheDirectorysSentence) {
    test::TempDir temp;
    fs::create_directory(temp / "data");
    // Group read and execute are enough to make the directory too wide; the refusal comes before
    // ui.lock is created.
    fs::permissions(temp / "data", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(lockRefusal(PrivateFiles(temp / "data")),
              "数据目录已有其他所有者、链接或过宽权限；已停止。请在隔离测试账户中检查。");
    EXPECT_FALSE(fs::exists(temp / "data" / "ui.lock"));
}

}  // namespace
}  // namespace talvo
