/*
 * Tests of removeStaleTemporaries, which deletes only regular files of the given owner whose names
 * follow the temporary pattern, and of temporaryFileName, whose names it must recognise.
 * TemporaryLeftovers lays out matching and merely similar entries and reports which remain and
 * which should be kept.
 */
#include "core/OwnerOnlyFiles.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/TempDir.hpp"
#include "tests/support/TemporaryLeftovers.hpp"

namespace talvo {
namespace {

TEST(StaleTemporaries, OnlyRegularFilesOfTheOwnerInTheWritersPatternGo) {
    test::TempDir temp;
    const std::filesystem::path directory = temp / "store";
    const test::TemporaryLeftovers leftovers(directory);
    const std::vector<std::string> laid = leftovers.remaining();

    // Another owner's leftovers are not this writer's to remove.
    removeStaleTemporaries(directory, ::getuid() + 1);
    EXPECT_EQ(leftovers.remaining(), laid);

    // For the right owner only the removable entries go; a link's target and a matching
    // directory's contents stay.
    removeStaleTemporaries(directory, ::getuid());
    EXPECT_EQ(leftovers.remaining(), leftovers.kept());
    EXPECT_EQ(test::readFile(leftovers.linkTarget()), "target");
    EXPECT_EQ(test::readFile(directory / ".11111111-2222-3333-4444-555555555555.tmp" / "inside"), "inside");

    // A directory that is not there, or is no directory, is no failure.
    removeStaleTemporaries(temp / "missing", ::getuid());
    removeStaleTemporaries(leftovers.linkTarget(), ::getuid());
}

TEST(StaleTemporaries, FreshNamesFollowThePatternThatIsCleanedUp) {
    test::TempDir temp;
    const std::string name = temporaryFileName();
    // Two calls give two different names.
    EXPECT_NE(name, temporaryFileName());
    temp.write(name, "partial");
    removeStaleTemporaries(temp.path(), ::getuid());
    EXPECT_FALSE(std::filesystem::exists(temp / name));
}

}  // namespace
}  // namespace talvo
