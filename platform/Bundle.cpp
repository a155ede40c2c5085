/*
 * Wraps an application bundle's directory with its Info.plist, which is read once at construction.
 * Lookups then search that in-memory dictionary, and the executable and resource paths are built
 * from contents(). Bundle::main derives the running program's bundle from its own executable path
 * and keeps it for the rest of the process.
 */
#include "platform/Bundle.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "core/OwnerOnlyFiles.hpp"
#include "platform/SystemPaths.hpp"

namespace talvo {
namespace {

PropertyList readInfo(const std::filesystem::path& root) {
    try {
        PropertyList info = PropertyList::readFile(root / paths::bundleInfoPlist);
        // A file that parses but whose root is not a dictionary is also replaced by an empty
        // PropertyList.
        if (info.dictionary() != nullptr) {
            return info;
        }
    } catch (const std::exception&) {
        // A bundle without a readable Info.plist simply has no keys.
    }
    return PropertyList();
}

}  // namespace

Bundle::Bundle(std::filesystem::path root) : root_(std::move(root)), info_(readInfo(root_)) {}

const Bundle& Bundle::main() {
    // The bundle is built once, on first call. Three parent_path steps go from
    // /A.app/Contents/MacOS/x up through MacOS and Contents to /A.app. If read_symlink fails, the
    // path is empty and so is the root.
    static const Bundle bundle = [] {
        std::error_code error;
        const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
        return Bundle(executable.parent_path().parent_path().parent_path());
    }();
    return bundle;
}

const PropertyList* Bundle::info(std::string_view key) const noexcept {
    return info_.find(key);
}

bool Bundle::infoIsTrue(std::string_view key) const noexcept {
    const PropertyList* value = info(key);
    // Only a boolean true counts, so a string or a number under the key gives false.
    return value != nullptr && value->boolean() == true;
}

std::optional<FileChangeTime> Bundle::mainExecutableChangeTime() const noexcept {
    const PropertyList* executable = info("CFBundleExecutable");
    const std::string* name = executable == nullptr ? nullptr : executable->string();
    if (name == nullptr) {
        return std::nullopt;
    }
    try {
        // A name that requireFileName rejects throws, and the catch returns none.
        requireFileName(*name);
        const std::filesystem::path path = contents() / "MacOS" / *name;
        struct stat status {};
        // lstat does not follow links, so a symbolic link in the executable's place gives none
        // rather than its target's time.
        if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            return std::nullopt;
        }
        return changeTimeOf(status);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::filesystem::path> Bundle::resource(std::string_view name, std::string_view type) const {
    std::string file(name);
    // An empty type means no extension: ("icon", "png") looks for icon.png, and ("README", "")
    // looks for README.
    if (!type.empty()) {
        file += '.';
        file += type;
    }
    const std::filesystem::path path = contents() / "Resources" / file;
    std::error_code error;
    // exists follows links, and an error in checking counts as missing, since this overload does
    // not throw.
    if (!std::filesystem::exists(path, error)) {
        return std::nullopt;
    }
    return path;
}

}  // namespace talvo
