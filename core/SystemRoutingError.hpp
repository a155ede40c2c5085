#pragma once

#include <ostream>
#include <string_view>

#include "core/CaseFailure.hpp"

namespace talvo {

// The one error of the routing model, the software rules file, the routing
// store and its request protocol, the routing helper and its client, and of
// the code-signing identity checks. Each case carries one fixed sentence and
// nothing else; equality and hashing are the case's.
enum class SystemRoutingError {
    application,
    policy,
    ownership,
    signature,
    recovery,
    networkConflict,
    unavailable,
};

// The case's sentence (its error description), whole and unchanged, as the
// user sees it.
std::string_view sentence(SystemRoutingError error) noexcept;

// The case name as written in the enumeration, for diagnostics in tests.
std::string_view name(SystemRoutingError error) noexcept;

// Prints the case's name, so test failures read as cases.
std::ostream& operator<<(std::ostream& out, SystemRoutingError error);

// The exception that carries a SystemRoutingError; what() is its sentence.
using SystemRoutingException = CaseFailure<SystemRoutingError, sentence>;

}  // namespace talvo
