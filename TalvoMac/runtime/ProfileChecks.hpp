#pragma once

#include "core/AccessProfile.hpp"

namespace talvo {

// The checks the desktop app adds to a resolved access profile before it
// lets the profile near the connection service. The install and
// code-replacement flows call them right after the codes are resolved; the
// runtime's check calls them again on every candidate.

// Refuses the documentation hosts and address ranges that sample codes use,
// by text alone (no name is resolved): UserFacingError
// "这是演示接入码，不能用于实际连接。请联系服务方获取已开通的接入码。".
void rejectDemonstrationProfile(const AccessProfile& profile);

// Every pinned certificate of the profile must be a complete X.509
// certificate: UserFacingError "接入码中的安全信息无效，请联系服务方。" for the
// first one that is not. A profile without certificate text passes. The
// envelope's own AccessCodeException passes on.
void validateProfileCertificates(const AccessProfile& profile);

}  // namespace talvo
