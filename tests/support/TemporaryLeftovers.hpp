#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace talvo::test {

// What writers killed between creating a temporary file and renaming it
// leave in a directory, beside entries that only resemble such leftovers:
// names of another pattern, a directory and a link of the same pattern (the
// link's target lies outside), and, when the test runs as root, another
// user's file of the same pattern. Laid out at construction; a test lets the
// next writer run and compares remaining() with kept().
class TemporaryLeftovers {
public:
    explicit TemporaryLeftovers(std::filesystem::path directory);

    // The laid-out entries still there, in the order of kept() after the
    // stale ones.
    std::vector<std::string> remaining() const;

    // What the next writer must leave: every entry but the stale ones.
    const std::vector<std::string>& kept() const noexcept { return kept_; }

    // The target of the link, which must keep its contents.
    const std::filesystem::path& linkTarget() const noexcept { return linkTarget_; }

private:
    std::filesystem::path directory_;
    std::filesystem::path linkTarget_;
    std::vector<std::string> stale_;
    std::vector<std::string> kept_;
};

}  // namespace talvo::test
