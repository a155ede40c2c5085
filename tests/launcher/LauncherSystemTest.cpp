/*
 * Checks the POSIX side of the launcher against real files in a temporary directory: turning C
 * buffers into strings, which files and directories count as private, reading private files,
 * hashing files, finding the running executable and checking whether paths exist. Each test builds
 * its own items with explicit modes and links.
 */
#include "launcher/LauncherSystem.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/Sha256.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo::launcher {
namespace {

namespace fs = std::filesystem;

TEST(StringFromCBuffer, StopsAtTheFirstNulAndReplacesInvalidBytes) {
    // The NUL at index 4 ends the string, so the trailing 'x' and 'y' are dropped; with no NUL at
    // all, the whole given length is used.
    const char buffer[] = {'/', 'A', 'p', 'p', '\0', 'x', 'y'};
    EXPECT_EQ(stringFromCBuffer(buffer, sizeof buffer), "/App");
    const char unterminated[] = {'a', 'b'};
    EXPECT_EQ(stringFromCBuffer(unterminated, sizeof unterminated), "ab");
    // The expected text is 'a', a three-byte replacement, 'b' and another replacement: the lone
    // byte and the pair before the NUL each become one replacement.
    const char invalid[] = {'a', '\xFF', 'b', '\xE6', '\x97', '\0'};
    EXPECT_EQ(stringFromCBuffer(invalid, sizeof invalid),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

TEST(PosixLauncherSystem, PrivateItemsAreTheUsersOwnWithoutGroupOrOtherBitsAndNoLinks) {
    test::TempDir temp;
    PosixLauncherSystem system;
    const fs::path directory = temp / "support";
    fs::create_directory(directory);
    ::chmod(directory.c_str(), 0700);
    const fs::path file = temp.write("support/config.json", "{}", 0600);
    // The mode 0640 gives the group read access, which is enough for this file to be refused.
    const fs::path loose = temp.write("support/loose.json", "{}", 0640);
    fs::create_symlink(file, directory / "link.json");
    fs::create_directory_symlink(directory, temp / "linked-support");

    struct Case {
        fs::path path;
        bool directory;
        bool accepted;
    };
    // Asking for the wrong kind of item is refused, just like loose modes, links whose targets
    // would pass, and paths that are missing.
    const Case cases[] = {
        {directory, true, true},
        {directory, false, false},
        {file, false, true},
        {file, true, false},
        {loose, false, false},
        {directory / "link.json", false, false},
        {temp / "linked-support", true, false},
        {temp / "missing.json", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(system.isPrivateItem(c.path, c.directory), c.accepted) << c.path;
    }
    ::chmod(directory.c_str(), 0750);
    // The same directory with group read and execute (0750) is refused.
    EXPECT_FALSE(system.isPrivateItem(directory, true));

    EXPECT_EQ(system.readPrivateFile(file), bytesOf("{}"));
    // readPrivateFile returns bytes only for items that pass the same rules.
    EXPECT_EQ(system.readPrivateFile(loose), std::nullopt);
    EXPECT_EQ(system.readPrivateFile(directory / "link.json"), std::nullopt);
}

TEST(PosixLauncherSystem, HashesFilesAndFindsItsOwnExecutable) {
    test::TempDir temp;
    PosixLauncherSystem system;
    // The file is 200000 bytes long, so a hash of only its start would not match sha256Hex of the
    // whole text.
    const std::string contents(200000, 'c');
    EXPECT_EQ(system.fileSha256(temp.write("core", contents, 0755)), sha256Hex(contents));
    EXPECT_EQ(system.fileSha256(temp / "missing"), std::nullopt);
    EXPECT_EQ(system.executablePath(), fs::canonical("/proc/self/exe"));
    EXPECT_TRUE(system.exists(temp / "core"));
    EXPECT_FALSE(system.exists(temp / "missing"));
    // A file that isn't a property list gives nullopt instead of a parsed value.
    EXPECT_EQ(system.propertyList(temp / "core"), std::nullopt);
}

}  // namespace
}  // namespace talvo::launcher
