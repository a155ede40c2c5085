#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace talvo::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the fixture goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // Writes a file below the directory, creating parents, and returns its path.
    std::filesystem::path write(std::string_view relative, std::string_view contents, int mode = 0600) const;

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);

}  // namespace talvo::test
