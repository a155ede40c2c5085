#pragma once

#include <functional>

#include "core/SystemRoutingError.hpp"

namespace talvo::test {

// True when the call throws the SystemRoutingError case and nothing else;
// false when it returns or throws another case. Other exceptions pass on.
inline bool failsWith(SystemRoutingError expected, const std::function<void()>& call) {
    try {
        call();
    } catch (const SystemRoutingException& error) {
        return error.error() == expected;
    }
    return false;
}

}  // namespace talvo::test
