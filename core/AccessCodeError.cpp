/*
 * Gives each AccessCodeError case its name and its user-facing sentence through one constexpr
 * table whose row for a case sits at the case's integer value. A compile-time check ties the row
 * order to the enum's declaration order, so name() and sentence() can index the table directly.
 * accessCodeErrorNamed() goes the other way by scanning every row, and operator<< prints the name.
 */
#include "core/AccessCodeError.hpp"

#include <array>

namespace talvo {
namespace {

// One row of the table: the case, the exact text accessCodeErrorNamed() matches, and the sentence
// that CaseFailure::what() returns.
struct Description {
    AccessCodeError error;
    std::string_view name;
    // Stored with a terminating NUL, so what() can hand it out.
    const char* sentence;
};

// In declaration order, so a case's position is its index.
constexpr std::array<Description, 18> descriptions{{
    {AccessCodeError::tooLong, "tooLong", "授权码过长，请重新复制完整的授权码。"},
    {AccessCodeError::unexpectedPrefix, "unexpectedPrefix", "授权码类型或格式不正确，请检查两个输入框。"},
    {AccessCodeError::checksumMismatch, "checksumMismatch", "授权码校验失败，可能复制不完整或被修改。"},
    {AccessCodeError::invalidPayload, "invalidPayload", "授权码内容无法读取，请联系提供授权码的人。"},
    {AccessCodeError::unsupportedNodeSchema, "unsupportedNodeSchema", "网络链路授权码版本不受支持。"},
    {AccessCodeError::unsupportedUserSchema, "unsupportedUserSchema", "IP 授权码版本不受支持。"},
    {AccessCodeError::invalidNodeId, "invalidNodeId", "连接码无效，请联系服务方重新核对。"},
    {AccessCodeError::nodeMismatch, "nodeMismatch", "这两个接入码不配套，请联系服务方核对。"},
    {AccessCodeError::invalidServer, "invalidServer", "连接码中的接入信息无效，请联系服务方。"},
    {AccessCodeError::invalidTlsName, "invalidTlsName", "连接码的安全校验信息无效，请联系服务方。"},
    {AccessCodeError::invalidPort, "invalidPort", "连接码中的接入信息不完整，请联系服务方。"},
    {AccessCodeError::invalidUser, "invalidUser", "IP 授权码中的用户标识无效。"},
    {AccessCodeError::invalidPassword, "invalidPassword", "IP 授权码中的凭据格式无效。"},
    {AccessCodeError::invalidExitIp, "invalidExitIp", "IP 码中的出口 IP 无效，请联系服务方。"},
    {AccessCodeError::invalidBindingId, "invalidBindingId", "IP 码与连接信息不匹配，请联系服务方。"},
    {AccessCodeError::invalidCertificate, "invalidCertificate",
     "连接码未通过安全校验，请联系服务方；不要关闭安全验证。"},
    {AccessCodeError::invalidProfile, "invalidProfile", "保存的配置无效，请重新输入两个授权码。"},
    {AccessCodeError::configuration, "configuration", "无法生成客户端配置，当前设置尚未更改。"},
}};

// Each row's case, converted to an integer, must equal its position; the static_assert below stops
// the build if a row is moved or a case is reordered.
constexpr bool inDeclarationOrder() {
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        if (std::size_t(descriptions[i].error) != i) {
            return false;
        }
    }
    return true;
}
static_assert(inDeclarationOrder());

// Indexes with no bounds check, so the argument must be one of the declared cases.
const Description& describe(AccessCodeError error) noexcept {
    return descriptions[std::size_t(error)];
}

}  // namespace

std::string_view name(AccessCodeError error) noexcept {
    return describe(error).name;
}

// Exact, case-sensitive comparison over all 18 rows: "checksumMismatch" finds its case, while
// "ChecksumMismatch" or "" gives nullopt.
std::optional<AccessCodeError> accessCodeErrorNamed(std::string_view name) noexcept {
    for (const Description& description : descriptions) {
        if (description.name == name) {
            return description.error;
        }
    }
    return std::nullopt;
}

// The view covers a NUL-terminated literal, which is what lets AccessCodeException::what() return
// its data() pointer.
std::string_view sentence(AccessCodeError error) noexcept {
    return describe(error).sentence;
}

std::ostream& operator<<(std::ostream& out, AccessCodeError error) {
    return out << name(error);
}

}  // namespace talvo
