/*
 * Reads the user's software choices: a missing file gives empty default rules, and any failure to
 * parse the file becomes a single user-facing refusal that leaves the file as it is.
 */
#include "TalvoMac/routing/LoadSoftwareRules.hpp"

#include <exception>

#include "TalvoMac/base/UserFacingError.hpp"

namespace talvo {

SoftwareRules loadSoftwareRules(const PrivateFiles& files) {
    const auto bytes = files.read(SoftwareRules::filename);
    if (!bytes) {
        return SoftwareRules();
    }
    try {
        return SoftwareRules(BytesView(*bytes));
    } catch (const std::exception&) {
        throw UserFacingError("软件选择记录无法读取，已保留原文件。请联系服务方核对；没有更改网络设置。");
    }
}

}  // namespace talvo
