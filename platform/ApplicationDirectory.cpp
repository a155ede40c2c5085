/*
 * Finds an installed application by scanning each configured folder for entries ending in .app
 * that are directories. The entries are sorted by path, and the first whose Info.plist
 * CFBundleIdentifier matches the wanted identifier, after asciiLowercase on both sides, is
 * returned.
 */
#include "platform/ApplicationDirectory.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/Text.hpp"
#include "platform/Bundle.hpp"

namespace talvo {

FileApplicationDirectory::FileApplicationDirectory(std::vector<std::filesystem::path> folders)
    : folders_(std::move(folders)) {}

std::optional<std::filesystem::path> FileApplicationDirectory::applicationPath(
    std::string_view bundleIdentifier) noexcept {
    const std::string wanted = asciiLowercase(bundleIdentifier);
    for (const auto& folder : folders_) {
        try {
            std::vector<std::filesystem::path> bundles;
            std::error_code error;
            // With the error_code overload, an unlistable or missing folder yields no entries
            // instead of throwing. is_directory follows links, so a link to a bundle directory
            // counts.
            for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
                if (entry.path().extension() == ".app" && entry.is_directory(error)) {
                    bundles.push_back(entry.path());
                }
            }
            // Sorting makes the first match deterministic when two bundles declare the same
            // identifier: the lowest path in the earliest folder wins.
            std::sort(bundles.begin(), bundles.end());
            for (const auto& path : bundles) {
                const Bundle bundle(path);
                const PropertyList* identifier = bundle.info("CFBundleIdentifier");
                // An identifier that is absent or not a string skips the bundle.
                if (identifier != nullptr && identifier->string() != nullptr &&
                    asciiLowercase(*identifier->string()) == wanted) {
                    return path;
                }
            }
        } catch (const std::exception&) {
            // A folder that cannot be listed holds no application we can name.
        }
    }
    return std::nullopt;
}

}  // namespace talvo
