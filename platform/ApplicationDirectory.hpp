#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/SystemPaths.hpp"

namespace talvo {

// Finds an installed application by its bundle identifier, as the workspace
// does. Tests use a fake.
class ApplicationDirectory {
public:
    virtual ~ApplicationDirectory() = default;

    // The application bundle's path, or none when no such application is
    // installed. Never throws.
    virtual std::optional<std::filesystem::path> applicationPath(std::string_view bundleIdentifier) noexcept = 0;
};

// The Linux build's lookup: the "*.app" bundles directly inside the given
// folders ("/Applications"), in folder order and then name order, whose
// Info.plist declares the identifier as "CFBundleIdentifier" (letter case
// aside, as the platform's lookup ignores it).
class FileApplicationDirectory : public ApplicationDirectory {
public:
    explicit FileApplicationDirectory(std::vector<std::filesystem::path> folders = {
                                          std::filesystem::path(paths::applicationsDirectory)});

    std::optional<std::filesystem::path> applicationPath(std::string_view bundleIdentifier) noexcept override;

private:
    const std::vector<std::filesystem::path> folders_;
};

}  // namespace talvo
