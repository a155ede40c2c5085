/*
 * Maps each LifecycleError case to two fixed texts: sentence gives the Chinese sentence shown to
 * the user and used as the failure's what(), and name gives the enumerator's spelling for test
 * diagnostics. Each switch lists all eight cases, so the empty view at its end is returned only
 * for a value outside the enumeration.
 */
#include "core/LifecycleError.hpp"

namespace talvo {

std::string_view sentence(LifecycleError error) noexcept {
    switch (error) {
        case LifecycleError::busy:
            return "另一个操作正在执行，请等待完成。";
        case LifecycleError::cancelled:
            return "操作已取消，已保留或恢复原状态。";
        case LifecycleError::invalidOperation:
            return "此操作已不再有效。";
        case LifecycleError::invalidRequest:
            return "请求的更改无效。";
        case LifecycleError::journalUnavailable:
            return "无法保存恢复记录，已停止新操作。";
        case LifecycleError::recoveryRequired:
            return "上次操作尚未完成，请先恢复。";
        case LifecycleError::configurationFailed:
            return "新配置未生效；已保留或恢复原状态。";
        case LifecycleError::configurationRollbackFailed:
            return "新配置失败，且旧服务恢复未能验证；请保留恢复记录并处理。";
    }
    return "";
}

// A case added to the enumeration without an arm here yields an empty name, just as sentence then
// yields an empty sentence.
std::string_view name(LifecycleError error) noexcept {
    switch (error) {
        case LifecycleError::busy:
            return "busy";
        case LifecycleError::cancelled:
            return "cancelled";
        case LifecycleError::invalidOperation:
            return "invalidOperation";
        case LifecycleError::invalidRequest:
            return "invalidRequest";
        case LifecycleError::journalUnavailable:
            return "journalUnavailable";
        case LifecycleError::recoveryRequired:
            return "recoveryRequired";
        case LifecycleError::configurationFailed:
            return "configurationFailed";
        case LifecycleError::configurationRollbackFailed:
            return "configurationRollbackFailed";
    }
    return "";
}

}  // namespace talvo
