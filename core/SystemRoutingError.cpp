/*
 * Maps each SystemRoutingError case to its user-facing sentence and to its enumerator name; the
 * stream operator prints the name, so diagnostics show the case rather than the sentence.
 */
#include "core/SystemRoutingError.hpp"

namespace talvo {

std::string_view sentence(SystemRoutingError error) noexcept {
    switch (error) {
        case SystemRoutingError::application:
            return "未找到完整的 Talvo IP 或 Microsoft Edge。请确认它们已放入“应用程序”，再重新启用。";
        case SystemRoutingError::policy:
            return "软件连接配置无效；原连接保持不变。";
        case SystemRoutingError::ownership:
            return "系统连接组件的归属或文件状态不符；未覆盖未知配置。";
        case SystemRoutingError::signature:
            return "安装包身份或完整性检查未通过。请联系服务方获取完整版本；原连接未改动。";
        case SystemRoutingError::recovery:
            return "上次软件连接设置尚未完成，请先恢复；接入码和浏览器配置已保留。";
        case SystemRoutingError::networkConflict:
            return "已有网络工具或地址占用了软件连接范围，请先核对原设置。本程序未接管或覆盖它们。";
        case SystemRoutingError::unavailable:
            return "系统连接组件尚未就绪或无法确认身份；原浏览器连接没有改动。";
    }
    // Reached only for a value outside the seven enumerators, such as a cast integer; the caller
    // then gets an empty view.
    return {};
}

std::string_view name(SystemRoutingError error) noexcept {
    switch (error) {
        case SystemRoutingError::application:
            return "application";
        case SystemRoutingError::policy:
            return "policy";
        case SystemRoutingError::ownership:
            return "ownership";
        case SystemRoutingError::signature:
            return "signature";
        case SystemRoutingError::recovery:
            return "recovery";
        case SystemRoutingError::networkConflict:
            return "networkConflict";
        case SystemRoutingError::unavailable:
            return "unavailable";
    }
    // As in sentence, a value outside the enumeration yields an empty view.
    return {};
}

std::ostream& operator<<(std::ostream& out, SystemRoutingError error) {
    return out << name(error);
}

}  // namespace talvo
