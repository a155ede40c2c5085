#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "TalvoMac/runtime/ProcessRunner.hpp"
#include "core/Bytes.hpp"
#include "platform/Bundle.hpp"
#include "platform/ServiceManager.hpp"
#include "platform/StandInCodeSignature.hpp"
#include "platform/SystemPaths.hpp"

namespace talvo {

// The one way the desktop app changes the connection daemon
// ("com.talvo.ip.connection"): the installed bundle's management script,
// run as root through an administrator prompt, with one action word. Also
// the daemon's approval state and the integrity check of the installed
// bundle that guards every action. Keeps no state besides what it was given.
class NativeBackground {
public:
    enum class Action { start, restart, stop, uninstall, removeApp };

    // The word the script takes: "start", "restart", "stop", "uninstall",
    // "remove-app".
    static std::string_view word(Action action) noexcept;

    // What the control path takes from the host. The defaults are the
    // system's: the installed location, the bundle around the running
    // program, root as the owner of every installed item, the platform's
    // code signing and service manager, and the process runner.
    struct Host {
        std::filesystem::path application = std::filesystem::path(paths::installedApp);
        Bundle runningBundle = Bundle::main();
        std::filesystem::path daemonPlist = std::filesystem::path(paths::connectionDaemonPlist);
        uid_t trustedOwner = 0;
        const CodeSignature* codeSignature = &systemCodeSignature();
        std::shared_ptr<ServiceManager> serviceManager = std::make_shared<LaunchdServiceManager>();
        ProcessRunner run = runProcess;
    };

    NativeBackground();
    explicit NativeBackground(Host host);

    // The AppleScript that runs the management script of the fixed
    // application location as root and answers "TALVO_BACKGROUND_OK",
    // "TALVO_BACKGROUND_CANCELLED" (the prompt was dismissed, error -128) or
    // "TALVO_BACKGROUND_FAILED". Seven lines joined by line feeds.
    static std::string appleScript(Action action);

    // Reads osascript's answer, trimmed of white space at both ends: status
    // 0 with "TALVO_BACKGROUND_OK" returns; status 0 with
    // "TALVO_BACKGROUND_CANCELLED" throws LifecycleError::cancelled;
    // anything else throws UserFacingError
    // "后台操作未完成。请检查系统的后台项目授权，或保留此提示联系服务方。错误编号 QTX-M104。".
    static void interpret(std::int32_t status, BytesView output);

    // "/usr/bin/osascript -e <script>", output captured, 120 seconds. The
    // runner's failures pass on.
    CommandResult runAppleScript(Action action) const;

    // verifyInstallation, then the action, then interpret. A started action
    // is never cancelled: it runs until the prompt is answered and the
    // script has ended, or until the runner's 120-second limit, whatever
    // happens to the operation that asked for it. That is why this takes no
    // stop token.
    void perform(Action action) const;

    // notRegistered without asking anyone when no daemon property list
    // exists; otherwise the service manager's status of that property list.
    // A service manager that cannot answer counts as notFound, as the
    // system's own status of a list it does not know. Never throws.
    ServiceStatus daemonApprovalStatus() const noexcept;

    // Returns when the running bundle is the installed application, every
    // directory and file the privileged action relies on (the bundle,
    // "Contents", "Contents/Resources", the management script,
    // "Contents/MacOS", the connection launcher, "Contents/Helpers", the proxy
    // core) is no link, belongs to the trusted owner and is writable by no
    // group or other user, and the bundle, the launcher and the core carry
    // the expected signatures. Any failure: UserFacingError
    // "安装包完整性或安装位置未通过验证。请联系服务方获取完整安装包，无需反复授权。错误编号 QTX-M103。".
    void verifyInstallation() const;

private:
    bool installationHolds() const;

    const Host host_;
};

// A location compared as the platform standardises one: "." and ".."
// resolved by name, no trailing separator; links are not followed.
std::filesystem::path standardised(const std::filesystem::path& path);

}  // namespace talvo
