#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace talvo {

// The dialog in which the user picks one application bundle: no folders, no
// multiple selection. The desktop app's window shows it as a modal file
// dialog; tests use a fake that records what it was asked.
class ApplicationChooser {
public:
    struct Panel {
        std::filesystem::path directory;  // where the dialog opens
        std::string prompt;               // the confirm button's title
        std::string message;
    };

    virtual ~ApplicationChooser() = default;

    // The chosen bundle's path, or none when the user cancelled.
    virtual std::optional<std::filesystem::path> choose(const Panel& panel) = 0;
};

// Lets the user choose an application for the software choices, and checks
// that a path names a complete, ordinary application in an Applications
// folder. Keeps no state.
//
// Paths are the system's own ("/Applications/X.app"); the files behind them
// are looked up below `fileSystemRoot`, which is "/" except in tests.
class ApplicationPicker {
public:
    explicit ApplicationPicker(std::shared_ptr<ApplicationChooser> chooser,
                               std::filesystem::path fileSystemRoot = "/");

    // Shows the dialog on "/Applications" with the prompt "设为本地网络"
    // (direct) or "设为专属出口", and returns validate() of the choice, or
    // none when the user cancelled. Called on the main thread.
    std::optional<std::string> choose(bool direct) const;

    // The bundle's path after its checks, in this order: the bundle-path
    // rule, no link anywhere on the path, an Info.plist declaring a bundle
    // identifier and an executable, the executable inside the bundle's
    // "Contents" folder and executable; each failure is UserFacingError
    // "请选择“应用程序”中的完整软件。移动软件后需要重新选择。". Then Chrome, Edge
    // and this app itself are refused with "Chrome 和 Edge 使用浏览器设置；Talvo IP 不需要另设软件规则。".
    std::string validate(const std::filesystem::path& bundle) const;

private:
    const std::shared_ptr<ApplicationChooser> chooser_;
    const std::filesystem::path fileSystemRoot_;
};

}  // namespace talvo
