#pragma once

#include <filesystem>
#include <string>

#include "platform/SystemPaths.hpp"

namespace talvo {

// The version of the running macOS, as the update feed compares it with a
// release's minimum system: three decimal numbers joined by "." (a system
// 15.1 gives "15.1.0"). A version that cannot be had reads "0.0.0", below
// every release's minimum, so an unknown system is never offered a release
// as installable.
class SystemVersion {
public:
    virtual ~SystemVersion() = default;
    virtual std::string text() const = 0;
};

// Reads "ProductVersion" of the stand-in macOS's version record. The Linux
// kernel's own version is no macOS version and is never consulted.
class PlistSystemVersion final : public SystemVersion {
public:
    explicit PlistSystemVersion(std::filesystem::path record = std::filesystem::path(paths::systemVersionPlist));
    std::string text() const override;

private:
    const std::filesystem::path record_;
};

}  // namespace talvo
