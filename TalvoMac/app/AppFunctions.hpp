#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "TalvoMac/runtime/MacSystem.hpp"
#include "platform/Bundle.hpp"
#include "platform/ServiceManager.hpp"

// What the app model, its runner, the support commands, the menu and the
// window share: the text an error shows, the version and build switches of
// the bundle, the background's one-word status and the menu login item.
namespace talvo {

// The bundle identifier of the app, by which running copies find each other.
inline constexpr std::string_view appBundleIdentifier = "com.talvo.ip.prototype";

// The sentence shown for any error: a UserFacingError's own, the fixed
// sentence of an access-code, lifecycle or routing case, and for everything
// else "无法读取本机状态。请保留恢复记录并联系服务方。错误编号 QTX-M100。", so a
// system's own text never reaches the user.
std::string userFacingMessage(const std::exception_ptr& error);

// The phase line of a failed operation: the title with "已取消" when the
// user cancelled (TaskCancelled or the lifecycle's cancelled case), else with
// "未完成".
std::string failedPhase(const std::string& title, const std::exception_ptr& error);

// "CFBundleShortVersionString" of the bundle when it is a string.
std::optional<std::string> shortVersionOf(const Bundle& bundle);

// "CFBundleShortVersionString" of the bundle, or "版本未知".
std::string appVersionText(const Bundle& bundle = Bundle::main());

// The build switch "TalvoPolicyPrototype": true only when it is the Boolean
// true.
bool browserPolicyEnabled(const Bundle& bundle = Bundle::main());

// "等待用户批准" while the connection daemon awaits approval; else "已安装"
// when its property list exists, "未安装" when not.
std::string backgroundStatusText(MacSystem& system);

// Whether a login item status means the item is registered: enabled, or
// registered and awaiting the user's approval. The menu's switch shows it,
// registering skips it, and the uninstall removes both.
bool loginItemRegistered(ServiceStatus status) noexcept;

// Registers the running app as the user's login item unless it already is
// (registered or awaiting approval). The app must run from "/Applications/"
// or the user's own "Applications" folder in `home`; otherwise
// UserFacingError "请先运行“安装 Talvo IP.pkg”，再从“应用程序”打开 Talvo IP。".
// The service manager's refusal passes on as it is.
void registerMenuLoginItem(MacSystem& system, const std::filesystem::path& home);
// The same, in the real user's home directory.
void registerMenuLoginItem(MacSystem& system);

}  // namespace talvo
