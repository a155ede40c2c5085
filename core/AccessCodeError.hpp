#pragma once

#include <optional>
#include <ostream>
#include <string_view>

#include "core/CaseFailure.hpp"

namespace talvo {

// What can be wrong with the pasted access codes, the profile they make and
// the proxy core's configuration written from it. Each case has one fixed
// Chinese sentence that the desktop app shows as it stands.
enum class AccessCodeError {
    tooLong,
    unexpectedPrefix,
    checksumMismatch,
    invalidPayload,
    unsupportedNodeSchema,
    unsupportedUserSchema,
    invalidNodeId,
    nodeMismatch,
    invalidServer,
    invalidTlsName,
    invalidPort,
    invalidUser,
    invalidPassword,
    invalidExitIp,
    invalidBindingId,
    invalidCertificate,
    invalidProfile,
    configuration,
};

// The case's own name ("checksumMismatch"), and back; any other text gives none.
std::string_view name(AccessCodeError error) noexcept;
std::optional<AccessCodeError> accessCodeErrorNamed(std::string_view name) noexcept;

// The sentence shown to the user.
std::string_view sentence(AccessCodeError error) noexcept;

// Prints the case's name, so test failures read as cases.
std::ostream& operator<<(std::ostream& out, AccessCodeError error);

// The exception every access-code failure is thrown as; what() is the
// case's sentence.
using AccessCodeException = CaseFailure<AccessCodeError, sentence>;

}  // namespace talvo
