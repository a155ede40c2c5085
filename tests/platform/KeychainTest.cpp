/*
 * Tests a store that keeps each secret as a file under its directory, one subdirectory per service
 * and one file per item name. Each case drives add, read, update, remove and removeIfEqual, then
 * checks the results and the files left on disk. Missing items must come back as ordinary
 * outcomes. Modes must be owner-only, names must not climb out of their directory, and looser
 * permissions found on disk must raise KeychainError.
 */
#include "platform/Keychain.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "tests/support/TempDir.hpp"
#include "tests/support/TemporaryLeftovers.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Service name shared by the tests. It becomes a subdirectory of the store, so the mode and path
// checks below build paths with it.
constexpr std::string_view service = "com.talvo.ip.private-prototype";

// Uses lstat so a link reports its own mode, not its target's. The 07777 mask drops the file-type
// bits, so 0700 compares directly. A failed lstat is only an expectation failure, and the zeroed
// status then yields 0.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// The store directory sits several levels below a fresh temporary root and is not created here.
// This lets each test see what the store itself makes.
class FileKeychainTest : public ::testing::Test {
protected:
    test::TempDir temp;
    const fs::path directory = temp / "home" / "Library" / "Keychains" / "TalvoIP";
    FileKeychain keychain{directory};
};

// A store that has never been written answers every call about a missing item without throwing.
TEST_F(FileKeychainTest, AbsentItemsAreOutcomesNotFailures) {
    EXPECT_EQ(keychain.read(service, "active"), std::nullopt);
    EXPECT_FALSE(keychain.update(service, "active", viewOf("x")));
    EXPECT_FALSE(keychain.remove(service, "active"));
    EXPECT_EQ(keychain.removeIfEqual(service, "active", viewOf("x")), Keychain::Comparison::absent);
    // Asking about a store that does not exist creates nothing.
    EXPECT_FALSE(fs::exists(directory));
}

TEST_F(FileKeychainTest, ItemsAreOwnerOnlyFilesReplacedWhole) {
    ASSERT_TRUE(keychain.add(service, "active", viewOf("first")));
    ASSERT_TRUE(keychain.update(service, "active", viewOf("second")));
    EXPECT_EQ(keychain.read(service, "active"), bytesOf("second"));
    // A second store over the same directory sees the same item.
    EXPECT_EQ(FileKeychain(directory).read(service, "active"), bytesOf("second"));

    EXPECT_EQ(modeOf(directory), 0700u);
    EXPECT_EQ(modeOf(directory / service), 0700u);
    EXPECT_EQ(modeOf(directory / service / "active"), 0600u);
    EXPECT_EQ(test::readFile(directory / service / "active"), "second");
}

// The leftovers helper is built after the first add, so the service directory already exists. The
// update must leave remaining() equal to kept(), and the item must still hold the new bytes.
TEST_F(FileKeychainTest, AWriteRemovesTemporariesThatKilledWritesLeftInItsServiceDirectory) {
    ASSERT_TRUE(keychain.add(service, "active", viewOf("first")));
    const test::TemporaryLeftovers leftovers(directory / service);
    ASSERT_TRUE(keychain.update(service, "active", viewOf("second")));
    EXPECT_EQ(leftovers.remaining(), leftovers.kept());
    EXPECT_EQ(keychain.read(service, "active"), bytesOf("second"));
}

// A write killed before its rename, and no item at all: the deletion that
// stands for "no item" still clears what it left, a whole record among it.
TEST_F(FileKeychainTest, ADeletionRemovesTemporariesThatKilledWritesLeftWithOrWithoutTheItem) {
    // Even indexes run with "active" present and odd ones without it. That is why cases 0 and 2
    // expect a removal and cases 1 and 3 expect false or absent.
    const std::function<void()> deletions[] = {
        [this] { EXPECT_TRUE(keychain.remove(service, "active")); },
        [this] { EXPECT_FALSE(keychain.remove(service, "active")); },
        [this] { EXPECT_EQ(keychain.removeIfEqual(service, "active", viewOf("first")), Keychain::Comparison::removed); },
        [this] { EXPECT_EQ(keychain.removeIfEqual(service, "active", viewOf("first")), Keychain::Comparison::absent); },
    };
    for (std::size_t index = 0; index < std::size(deletions); ++index) {
        SCOPED_TRACE(index);
        // Clearing the whole store makes each case independent. Adding "other" keeps the service
        // directory in place even when "active" is never added, and shows a deletion spares its
        // neighbours.
        std::filesystem::remove_all(directory);
        ASSERT_TRUE(keychain.add(service, "other", viewOf("kept")));
        if (index % 2 == 0) {
            ASSERT_TRUE(keychain.add(service, "active", viewOf("first")));
        }
        const test::TemporaryLeftovers leftovers(directory / service);
        deletions[index]();
        EXPECT_EQ(leftovers.remaining(), leftovers.kept());
        EXPECT_FALSE(keychain.read(service, "active"));
        EXPECT_EQ(keychain.read(service, "other"), bytesOf("kept"));
    }
}

TEST_F(FileKeychainTest, AddNeverReplacesAnExistingItem) {
    ASSERT_TRUE(keychain.add(service, "desktop-account", viewOf("old")));
    EXPECT_FALSE(keychain.add(service, "desktop-account", viewOf("new")));
    EXPECT_EQ(keychain.read(service, "desktop-account"), bytesOf("old"));
}

// "token-A!" differs from the stored bytes only by one extra trailing byte, yet still counts as
// different, so a prefix match is not enough.
TEST_F(FileKeychainTest, RemoveIfEqualDeletesOnlyTheExactBytes) {
    ASSERT_TRUE(keychain.add(service, "desktop-account", viewOf("token-A")));
    EXPECT_EQ(keychain.removeIfEqual(service, "desktop-account", viewOf("token-B")),
              Keychain::Comparison::different);
    EXPECT_EQ(keychain.removeIfEqual(service, "desktop-account", viewOf("token-A!")),
              Keychain::Comparison::different);
    EXPECT_EQ(keychain.read(service, "desktop-account"), bytesOf("token-A"));

    EXPECT_EQ(keychain.removeIfEqual(service, "desktop-account", viewOf("token-A")), Keychain::Comparison::removed);
    EXPECT_EQ(keychain.read(service, "desktop-account"), std::nullopt);
}

// Path separators, leading dots and ".." are all accepted as service or item names and read back
// intact. Nothing appears at the places they would point to if used as raw paths. Only an empty
// name is rejected, with invalid_argument.
TEST_F(FileKeychainTest, NamesStayInsideTheirDirectory) {
    ASSERT_TRUE(keychain.add(service, "../escape", viewOf("a")));
    ASSERT_TRUE(keychain.add(service, ".lock", viewOf("b")));
    ASSERT_TRUE(keychain.add("..", "a/b", viewOf("c")));
    EXPECT_EQ(keychain.read(service, "../escape"), bytesOf("a"));
    EXPECT_EQ(keychain.read(service, ".lock"), bytesOf("b"));
    EXPECT_EQ(keychain.read("..", "a/b"), bytesOf("c"));
    EXPECT_FALSE(fs::exists(directory / "escape"));
    EXPECT_FALSE(fs::exists(directory.parent_path() / "a"));
    EXPECT_THROW(keychain.read(service, ""), std::invalid_argument);
}

// First the item is made group-readable (0640): every call on it throws and the file is left
// unchanged. Then only the store directory is loosened (0755): reads and adds throw, and the add
// creates nothing.
TEST_F(FileKeychainTest, AnItemOrDirectoryOthersCouldReadIsAFailure) {
    ASSERT_TRUE(keychain.add(service, "active", viewOf("secret")));
    ::chmod((directory / service / "active").c_str(), 0640);
    EXPECT_THROW(keychain.read(service, "active"), KeychainError);
    EXPECT_THROW(keychain.update(service, "active", viewOf("new")), KeychainError);
    EXPECT_THROW(keychain.remove(service, "active"), KeychainError);
    EXPECT_EQ(test::readFile(directory / service / "active"), "secret");

    ::chmod((directory / service / "active").c_str(), 0600);
    ::chmod(directory.c_str(), 0755);
    EXPECT_THROW(keychain.read(service, "active"), KeychainError);
    EXPECT_THROW(keychain.add(service, "other", viewOf("x")), KeychainError);
    EXPECT_FALSE(fs::exists(directory / service / "other"));
}

}  // namespace
}  // namespace talvo
