/*
 * Checks how NativeMacSystem reports the owner record in its owner directory. Each test builds a
 * system whose only configured part is that directory, then asks ownerRecordExists. Any entry
 * named owner.uid counts whatever it holds, and a symlink counts without being followed. A path
 * that cannot be examined surfaces as a std::system_error carrying errno.
 */
#include "TalvoMac/runtime/NativeMacSystem.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Fills only ownerDirectory and leaves every other Parts field at its default.
NativeMacSystem systemWithOwnerDirectory(const fs::path& directory) {
    NativeMacSystem::Parts parts;
    parts.ownerDirectory = directory;
    return NativeMacSystem(std::move(parts));
}

TEST(NativeMacSystem, TheOwnerRecordExistsWhateverItHoldsAndALinkIsNotFollowed) {
    const test::TempDir temp;
    temp.write("TalvoIP/owner.uid", "not even a user id", 0666);
    fs::create_directory(temp / "Dangling");
    fs::create_symlink(temp / "nowhere", temp / "Dangling/owner.uid");
    fs::create_directory(temp / "Empty");

    EXPECT_TRUE(systemWithOwnerDirectory(temp / "TalvoIP").ownerRecordExists());
    EXPECT_TRUE(systemWithOwnerDirectory(temp / "Dangling").ownerRecordExists());
    EXPECT_FALSE(systemWithOwnerDirectory(temp / "Empty").ownerRecordExists());
    EXPECT_FALSE(systemWithOwnerDirectory(temp / "Missing").ownerRecordExists());
}

TEST(NativeMacSystem, AnOwnerRecordThatCannotBeExaminedIsAnError) {
    const test::TempDir temp;
    // A regular file named TalvoIP makes examining TalvoIP/owner.uid fail with ENOTDIR instead of
    // reading as absent.
    temp.write("TalvoIP", "a regular file where the directory belongs");
    NativeMacSystem system = systemWithOwnerDirectory(temp / "TalvoIP");
    try {
        system.ownerRecordExists();
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOTDIR);
    }
}

}  // namespace
}  // namespace talvo
