#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ServiceManager.hpp"

namespace talvo {

// The desktop's way of opening things for the user: web pages, files, a page
// in one given application, a folder in the file viewer, and the system
// settings panes. The app model's flows use it; tests use a fake that
// records what it was asked.
class Workspace {
public:
    virtual ~Workspace() = default;

    // Opens an address with the application the system assigns to it. False
    // when the address is refused or nothing could open it.
    virtual bool openURL(const std::string& url) noexcept = 0;

    // Opens a file with the application the system assigns to it. False when
    // nothing could open it.
    virtual bool openFile(const std::filesystem::path& file) noexcept = 0;

    // Starts the application bundle's main executable with `url` as its one
    // argument. Throws when the address is refused, the bundle has no usable
    // executable or it cannot be started.
    virtual void openURL(const std::string& url, const std::filesystem::path& application) = 0;

    // Shows the file viewer at the item's folder. Best effort.
    virtual void activateFileViewerSelecting(const std::filesystem::path& item) noexcept = 0;
};

// The Linux build's workspace. Web pages and ordinary files go to the desktop
// (Qt's desktop services in the app); System Settings panes
// ("x-apple.systempreferences:") and configuration profiles
// (".mobileconfig") go to the stand-in service manager, which records them
// for the calling user. Programs are started from an argument vector, never
// through a shell, and every child process is reaped.
class LinuxWorkspace final : public Workspace {
public:
    static constexpr std::string_view settingsScheme = "x-apple.systempreferences:";
    static constexpr std::string_view profileExtension = ".mobileconfig";

    // How the desktop opens a web address or a local file; false when it
    // refused.
    struct Desktop {
        std::function<bool(const std::string& url)> openURL;
        std::function<bool(const std::filesystem::path& file)> openFile;
    };

    explicit LinuxWorkspace(Desktop desktop, ServiceManagerChannel settings = ServiceManagerChannel());

    // "https:" addresses go to the desktop and settings panes to the service
    // manager; every other scheme is refused.
    bool openURL(const std::string& url) noexcept override;
    bool openFile(const std::filesystem::path& file) noexcept override;
    // The executable named by the bundle's "CFBundleExecutable" in
    // "Contents/MacOS"; a name that is no single path component is refused,
    // and so is every address but "https:" (std::invalid_argument).
    void openURL(const std::string& url, const std::filesystem::path& application) override;
    void activateFileViewerSelecting(const std::filesystem::path& item) noexcept override;

    // The main executable of an application bundle, per its Info.plist.
    // Throws std::runtime_error when there is none.
    static std::filesystem::path mainExecutable(const std::filesystem::path& application);

    // Starts `program` with `arguments` (the first is its name) in its own
    // session, detached from this process, which reaps its direct child at
    // once. Throws std::system_error when it cannot be executed.
    static void startDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments);

private:
    bool openSettings(const std::string& target) noexcept;

    const Desktop desktop_;
    const ServiceManagerChannel settings_;
};

}  // namespace talvo
