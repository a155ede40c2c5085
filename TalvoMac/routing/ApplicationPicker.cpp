/*
 * Shows the chooser panel and checks the chosen bundle before its path is accepted for a software
 * rule. validate first applies the bundle-path rule. It then resolves the system path below
 * fileSystemRoot_, reads the bundle's Info.plist through Bundle, and requires the declared
 * executable to sit inside Contents and be runnable. Every one of these failures throws the single
 * incomplete sentence. Only a bundle that passes them all reaches the check against the refused
 * identifiers.
 */
#include "TalvoMac/routing/ApplicationPicker.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>
#include <system_error>
#include <utility>

#include "TalvoMac/base/UserFacingError.hpp"
#include "core/RoutedApplication.hpp"
#include "core/RoutingIdentity.hpp"
#include "core/SystemRoutingError.hpp"
#include "platform/Bundle.hpp"
#include "platform/SystemPaths.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr const char* incompleteSentence = "请选择“应用程序”中的完整软件。移动软件后需要重新选择。";
constexpr const char* browserSentence = "Chrome 和 Edge 使用浏览器设置；Talvo IP 不需要另设软件规则。";

// The browsers follow the browser configuration profile, and the app itself
// needs no rule.
constexpr std::array<std::string_view, 3> refusedIdentifiers = {
    "com.google.Chrome",
    "com.microsoft.edgemac",
    RoutingIdentity::appID,
};

[[noreturn]] void incomplete() { throw UserFacingError(incompleteSentence); }

// A key that is missing, not a string, or an empty string counts as undeclared, so an empty
// executable name cannot name the MacOS folder itself.
const std::string* declared(const Bundle& bundle, std::string_view key) {
    const PropertyList* value = bundle.info(key);
    const std::string* text = value ? value->string() : nullptr;
    return text && !text->empty() ? text : nullptr;
}

bool isExecutableFile(const fs::path& path) {
    struct stat status {};
    // Requires a regular file that the process may execute; access tests with the real user and
    // group ids.
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

ApplicationPicker::ApplicationPicker(std::shared_ptr<ApplicationChooser> chooser, fs::path fileSystemRoot)
    : chooser_(std::move(chooser)), fileSystemRoot_(std::move(fileSystemRoot)) {}

std::optional<std::string> ApplicationPicker::choose(bool direct) const {
    const ApplicationChooser::Panel panel{
        fs::path(paths::applicationsDirectory),
        std::string("设为") + (direct ? "本地网络" : "专属出口"),
        "选择将保留。之后从普通图标打开即可；已打开的软件可能需要保存工作后重开，才能使用新连接。",
    };
    const auto chosen = chooser_->choose(panel);
    if (!chosen) {
        return std::nullopt;
    }
    // The dialog's choice goes through the same checks as any path handed straight to validate.
    return validate(*chosen);
}

std::string ApplicationPicker::validate(const fs::path& bundle) const {
    const std::string path = bundle.string();
    try {
        RoutedApplication::validateBundlePath(path);
    } catch (const SystemRoutingException&) {
        incomplete();
    }

    // The rule admits only absolute paths in standard form, so the path
    // below the root is the same path without its leading "/".
    std::error_code error;
    // The root is made canonical too, so a root reached through a link still compares equal with
    // the resolved path below.
    const fs::path root = fs::canonical(fileSystemRoot_, error);
    if (error) {
        incomplete();
    }
    const fs::path location = root / bundle.relative_path();
    const fs::path resolved = fs::canonical(location, error);
    // canonical resolves every link on the way. Any difference from the plain join means a link
    // somewhere, for example an X.app that links elsewhere resolves to another path and is
    // refused. A missing path fails with an error.
    if (error || resolved != location) {
        incomplete();
    }

    // A path that exists but is a file rather than a folder is refused before Bundle opens it.
    if (!fs::is_directory(location, error)) {
        incomplete();
    }
    const Bundle opened(location);
    const std::string* identifier = declared(opened, "CFBundleIdentifier");
    const std::string* executableName = declared(opened, "CFBundleExecutable");
    if (identifier == nullptr || executableName == nullptr) {
        incomplete();
    }
    // Compared in normal form, so "../../tool" cannot pass for a file of
    // the bundle by its spelling alone.
    const fs::path executable = (opened.contents() / "MacOS" / *executableName).lexically_normal();
    const std::string inside = location.string() + "/Contents/";
    // The trailing slash in inside keeps a sibling such as "X.app/ContentsOther/" from matching
    // the prefix.
    if (!executable.string().starts_with(inside) || !isExecutableFile(executable)) {
        incomplete();
    }

    // Identifiers are compared exactly, character for character.
    for (const auto refused : refusedIdentifiers) {
        if (*identifier == refused) {
            throw UserFacingError(browserSentence);
        }
    }
    // The system path is returned, not the path below the root, so callers get the same string in
    // tests and on the real system.
    return path;
}

}  // namespace talvo
