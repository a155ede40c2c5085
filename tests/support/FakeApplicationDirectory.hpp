/*
 * Answers bundle-identifier lookups from the installed map and logs each identifier asked, whether
 * or not it was found.
 */
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ApplicationDirectory.hpp"

namespace talvo::test {

// Installed applications by bundle identifier; records what it was asked.
class FakeApplicationDirectory : public ApplicationDirectory {
public:
    std::optional<std::filesystem::path> applicationPath(std::string_view bundleIdentifier) noexcept override {
        // The identifier is logged before the lookup, so misses show in asked too.
        asked.emplace_back(bundleIdentifier);
        const auto found = installed.find(std::string(bundleIdentifier));
        return found == installed.end() ? std::nullopt : std::optional(found->second);
    }

    std::map<std::string, std::filesystem::path> installed;
    std::vector<std::string> asked;
};

}  // namespace talvo::test
