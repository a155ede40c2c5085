/*
 * Builds a minimal application bundle on disk for tests. It writes an XML Info.plist with a bundle
 * name and, when set, an identifier and an executable name, plus a shell-script executable under
 * Contents/MacOS with a chosen mode. Each BundleShape field can drop or spoil one piece, so tests
 * can check how bundles are rejected.
 */
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/PropertyList.hpp"

namespace talvo::test {

// What goes into one bundle of the fixture; each field can be spoiled.
struct BundleShape {
    // An empty optional leaves the key out of Info.plist.
    std::optional<std::string> identifier = "com.example.tool";
    std::optional<std::string> executable = "Tool";
    // When false, Info.plist still names the executable but no file is written.
    bool writeExecutable = true;
    mode_t executableMode = 0755;
    // When false, no Info.plist is written, whatever the other fields hold.
    bool infoPlist = true;
};

// Makes a bundle at `path` (below the test's file-system root).
inline void makeBundle(const std::filesystem::path& path, const BundleShape& shape) {
    // Contents/MacOS is always created, even when no executable is written.
    std::filesystem::create_directories(path / "Contents" / "MacOS");
    if (shape.infoPlist) {
        PropertyList::Dictionary info{{"CFBundleName", "Tool"}};
        if (shape.identifier) {
            info["CFBundleIdentifier"] = *shape.identifier;
        }
        if (shape.executable) {
            info["CFBundleExecutable"] = *shape.executable;
        }
        const Bytes xml = PropertyList(info).serialize(PropertyListFormat::xml);
        std::ofstream(path / "Contents" / "Info.plist", std::ios::binary)
            .write(reinterpret_cast<const char*>(xml.data()), std::streamsize(xml.size()));
    }
    if (shape.writeExecutable && shape.executable) {
        // The name is joined and normalized as given, so a name holding ".." or a slash can place
        // the file outside MacOS; its parent directories are created first.
        const std::filesystem::path executable = (path / "Contents" / "MacOS" / *shape.executable).lexically_normal();
        std::filesystem::create_directories(executable.parent_path());
        // The stream closes at the end of this statement, so the file exists before chmod applies
        // the chosen mode.
        std::ofstream(executable) << "#!/bin/sh\n";
        ::chmod(executable.c_str(), shape.executableMode);
    }
}

}  // namespace talvo::test
