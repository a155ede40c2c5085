#pragma once

#include "TalvoMac/base/PrivateFiles.hpp"
#include "core/SoftwareRules.hpp"

namespace talvo {

// The user's software choices from the private file "software-rules.json";
// no file is no choice. The file's own errors pass on unchanged; a file
// that does not read as choices: UserFacingError
// "软件选择记录无法读取，已保留原文件。请联系服务方核对；没有更改网络设置。". Changes nothing.
SoftwareRules loadSoftwareRules(const PrivateFiles& files);

}  // namespace talvo
