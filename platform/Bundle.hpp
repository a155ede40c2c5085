#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/FileChangeTime.hpp"
#include "platform/PropertyList.hpp"

namespace talvo {

// An application bundle: "<root>/Contents/Info.plist", the executables in
// "Contents/MacOS" and the resources in "Contents/Resources". The Info.plist
// is read once, when the value is made; an unreadable one has no keys.
class Bundle {
public:
    explicit Bundle(std::filesystem::path root);

    // The bundle around the running program: its executable's directory
    // three levels up ("<root>/Contents/MacOS/<program>").
    static const Bundle& main();

    const std::filesystem::path& root() const noexcept { return root_; }
    std::filesystem::path contents() const { return root_ / "Contents"; }

    // The value of an Info.plist key; null when the key is missing. A value
    // of another type than expected shows through the typed reads of
    // PropertyList (`info("Key")->boolean()` is none for a string).
    const PropertyList* info(std::string_view key) const noexcept;

    // Whether an Info.plist key is the Boolean true: a build switch. A
    // number, a string, false or a missing key is off.
    bool infoIsTrue(std::string_view key) const noexcept;

    // The change time of the main executable, "Contents/MacOS/" + the
    // Info.plist's CFBundleExecutable, the entry itself (a link is not
    // followed). Installing or copying the bundle renews it; nothing sets it
    // back. None when the Info.plist names no executable or the entry is
    // missing, unreadable or no regular file.
    std::optional<FileChangeTime> mainExecutableChangeTime() const noexcept;

    // "Contents/Resources/<name>.<type>" when something is there.
    std::optional<std::filesystem::path> resource(std::string_view name, std::string_view type) const;

private:
    std::filesystem::path root_;
    PropertyList info_;
};

}  // namespace talvo
