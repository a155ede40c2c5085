/*
 * Shared helpers for the app and the support command. They turn exceptions into display text, read
 * the bundle's version and flags, describe the background service's state, and register the menu
 * as a login item. The exception helpers rethrow the exception_ptr and branch on its type, so any
 * unlisted type falls back to a fixed sentence.
 */
#include "TalvoMac/app/AppFunctions.hpp"

#include "TalvoMac/base/UserFacingError.hpp"
#include "core/AccessCodeError.hpp"
#include "core/Cancellation.hpp"
#include "core/LifecycleError.hpp"
#include "core/SystemRoutingError.hpp"
#include "platform/HomeDirectory.hpp"
#include "platform/PropertyList.hpp"

namespace talvo {

// Each known failure type supplies its own text. Anything else, std::exception included, gets the
// fixed fallback sentence.
std::string userFacingMessage(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const UserFacingError& failure) {
        return failure.message();
    } catch (const AccessCodeException& failure) {
        return std::string(sentence(failure.error()));
    } catch (const LifecycleFailure& failure) {
        return std::string(sentence(failure.error()));
    } catch (const SystemRoutingException& failure) {
        return std::string(sentence(failure.error()));
    } catch (...) {
        return "无法读取本机状态。请保留恢复记录并联系服务方。错误编号 QTX-M100。";
    }
}

// Example: with a title T, a TaskCancelled, or a LifecycleFailure holding cancelled, gives T plus
// the cancelled suffix. Any other exception gives T plus the unfinished suffix.
std::string failedPhase(const std::string& title, const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TaskCancelled&) {
        return title + "已取消";
    } catch (const LifecycleFailure& failure) {
        return title + (failure.error() == LifecycleError::cancelled ? "已取消" : "未完成");
    } catch (...) {
        return title + "未完成";
    }
}

// Returns none when the key is absent or its value is not a string.
std::optional<std::string> shortVersionOf(const Bundle& bundle) {
    const PropertyList* version = bundle.info("CFBundleShortVersionString");
    const std::string* text = version ? version->string() : nullptr;
    return text ? std::optional(*text) : std::nullopt;
}

std::string appVersionText(const Bundle& bundle) {
    return shortVersionOf(bundle).value_or("版本未知");
}

bool browserPolicyEnabled(const Bundle& bundle) {
    return bundle.infoIsTrue("TalvoPolicyPrototype");
}

std::string backgroundStatusText(MacSystem& system) {
    // Pending approval is reported before the property list is checked.
    if (system.daemonApprovalStatus() == ServiceStatus::requiresApproval) {
        return "等待用户批准";
    }
    return system.daemonPropertyListExists() ? "已安装" : "未安装";
}

// requiresApproval counts as registered, so registerMenuLoginItem does not register again while
// approval waits.
bool loginItemRegistered(ServiceStatus status) noexcept {
    return status == ServiceStatus::enabled || status == ServiceStatus::requiresApproval;
}

void registerMenuLoginItem(MacSystem& system, const std::filesystem::path& home) {
    const std::string path = system.bundleLocation().string();
    const std::string userApplications = (home / "Applications").string() + "/";
    // Only bundles under /Applications/ or the home Applications folder may register. The trailing
    // slash keeps a path such as /ApplicationsOld/App out.
    if (!path.starts_with("/Applications/") && !path.starts_with(userApplications)) {
        throw UserFacingError("请先运行“安装 Talvo IP.pkg”，再从“应用程序”打开 Talvo IP。");
    }
    if (loginItemRegistered(system.registrationStatus(ServiceKind::mainApp, ""))) {
        return;
    }
    system.registerService(ServiceKind::mainApp, "");
}

void registerMenuLoginItem(MacSystem& system) {
    registerMenuLoginItem(system, homeDirectory());
}

}  // namespace talvo
