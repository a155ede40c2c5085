/*
 * Makes a fresh directory under the system temporary directory and deletes it with everything
 * inside when the object ends, even if tests left unreadable subdirectories; write and readFile
 * move whole files in and out in binary.
 */
#include "tests/support/TempDir.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace talvo::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "talvo-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place in the buffer, so pattern holds the created path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave directories without write or search permission behind.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Each directory is opened only after the iterator has visited it, so this chmod comes in
        // time to let it be searched; symlinks are skipped because chmod follows them out of the
        // tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            ::chmod(it->path().c_str(), 0700);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view contents, int mode) const {
    const std::filesystem::path target = path_ / relative;
    std::filesystem::create_directories(target.parent_path());
    {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(contents.data(), std::streamsize(contents.size()));
        // The stream's state after write shows whether the bytes were taken.
        if (!out) {
            throw std::runtime_error("cannot write " + target.string());
        }
    }
    ::chmod(target.c_str(), mode_t(mode));
    return target;
}

// Reads the whole file as raw bytes; a missing or unreadable file throws instead of giving an
// empty string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

}  // namespace talvo::test
