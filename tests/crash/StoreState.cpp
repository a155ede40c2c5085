/*
 * Walks the tree under a directory and renders each entry as "relative-path mode type contents",
 * leaving out directories, lock files and, optionally, write temporaries; the lines are then
 * sorted and joined with newlines.
 */
#include "tests/crash/StoreState.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string_view>
#include <vector>

#include "tests/support/TempDir.hpp"

namespace talvo::test {
namespace {

// std::less<> lets contains() take the std::string name directly; a name matches at any depth.
const std::set<std::string, std::less<>> lockFiles = {".lock", "ui.lock", "routing.lock"};

bool isTemporary(std::string_view name) {
    // 41 = the leading dot, 36 characters, then ".tmp".
    return name.size() == 41 && name.starts_with('.') && name.ends_with(".tmp");
}

// Printable ASCII stays, everything else as \xNN, so a state prints as text.
std::string escaped(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // A backslash is escaped too, so a literal "\x41" in contents can't pass for an escaped
        // byte; a newline becomes "\x0a".
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out.push_back(c);
        } else {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            out += code;
        }
    }
    return out;
}

}  // namespace

std::string storeState(const std::filesystem::path& directory, bool withTemporaries) {
    std::vector<std::string> lines;
    for (auto it = std::filesystem::recursive_directory_iterator(directory);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        const std::filesystem::path& path = it->path();
        const std::string name = path.filename().string();
        struct stat status {};
        // lstat, not stat, so a link is reported as a link; entries that fail to stat are skipped.
        if (::lstat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode) || lockFiles.contains(name) ||
            (!withTemporaries && isTemporary(name))) {
            continue;
        }
        char mode[8];
        // Only the low 12 mode bits: 0100644 prints "0644".
        std::snprintf(mode, sizeof mode, "%04o", unsigned(status.st_mode & 07777));
        std::string contents;
        if (S_ISREG(status.st_mode)) {
            contents = "file " + escaped(readFile(path));
        } else if (S_ISLNK(status.st_mode)) {
            contents = "link " + escaped(std::filesystem::read_symlink(path).string());
        } else {
            contents = "other";
        }
        lines.push_back(std::filesystem::relative(path, directory).string() + " " + mode + " " + contents);
    }
    // Directory iteration order is unspecified, so sorting makes equal trees give equal text.
    std::sort(lines.begin(), lines.end());
    std::string state;
    for (const std::string& line : lines) {
        state += line + "\n";
    }
    return state;
}

}  // namespace talvo::test
