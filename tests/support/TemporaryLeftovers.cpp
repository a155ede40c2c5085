/*
 * Fills a directory with entries named like dot-prefixed .tmp temporaries, split into two lists:
 * `stale_`, two plain files of the exact pattern, and `kept_`, files whose names each miss the
 * pattern in one detail, plus a directory, a symlink and, under root, a file owned by another user
 * that do match it. remaining() then reports which entries of both lists still exist, so a test
 * can check what a cleanup removed and what it left.
 */
#include "tests/support/TemporaryLeftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <system_error>
#include <utility>

namespace talvo::test {
namespace {

// Only used as owner when the test runs as root, since only root may give a file away.
constexpr uid_t otherUser = 54321;

// The temporary stream is flushed and closed at the end of the statement, before chmod sets 0600
// whatever the umask is.
void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
    if (::chmod(path.c_str(), 0600) != 0) {
        throw std::system_error(errno, std::generic_category(), path.string());
    }
}

// lstat, so a symlink is seen itself, counting even when its target is gone.
bool entryExists(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

TemporaryLeftovers::TemporaryLeftovers(std::filesystem::path directory)
    : directory_(std::move(directory)), linkTarget_(directory_.parent_path() / "link-target") {
    std::filesystem::create_directories(directory_);
    stale_ = {".6F1D2A0C-3C1B-4F7E-9E58-6C9D1D0B7C11.tmp", ".00000000-0000-0000-0000-000000000000.tmp"};
    writeFile(directory_ / stale_[0], "partial");
    writeFile(directory_ / stale_[1], "");

    kept_ = {".6f1d2a0c-3c1b-4f7e-9e58-6c9d1d0b7c11.tmp", "6F1D2A0C-3C1B-4F7E-9E58-6C9D1D0B7C11.tmp",
             ".6F1D2A0C-3C1B-4F7E-9E58-6C9D1D0B7C11.tmp~", ".6F1D2A0C+3C1B-4F7E-9E58-6C9D1D0B7C11.tmp",
             ".6F1D2A0C-3C1B-4F7E-9E58-6C9D1D0B7C1.tmp"};
    for (const std::string& name : kept_) {
        writeFile(directory_ / name, "other");
    }
    const std::string directoryName = ".11111111-2222-3333-4444-555555555555.tmp";
    std::filesystem::create_directory(directory_ / directoryName);
    writeFile(directory_ / directoryName / "inside", "inside");
    kept_.push_back(directoryName);

    const std::string linkName = ".22222222-3333-4444-5555-666666666666.tmp";
    writeFile(linkTarget_, "target");
    std::filesystem::create_symlink(linkTarget_, directory_ / linkName);
    kept_.push_back(linkName);

    if (::geteuid() == 0) {
        const std::string foreign = ".33333333-4444-5555-6666-777777777777.tmp";
        writeFile(directory_ / foreign, "another user's");
        if (::lchown((directory_ / foreign).c_str(), otherUser, otherUser) != 0) {
            throw std::system_error(errno, std::generic_category(), "lchown");
        }
        kept_.push_back(foreign);
    }
}

std::vector<std::string> TemporaryLeftovers::remaining() const {
    std::vector<std::string> found;
    // Stale names come first, then kept ones, each in the order they were created.
    for (const auto* names : {&stale_, &kept_}) {
        for (const std::string& name : *names) {
            if (entryExists(directory_ / name)) {
                found.push_back(name);
            }
        }
    }
    return found;
}

}  // namespace talvo::test
