/*
 * Creates each authorization as an empty object; this build never returns null.
 */
#include "platform/Authorizer.hpp"

namespace talvo {

std::unique_ptr<Authorization> SystemAuthorizer::create() {
    return std::make_unique<Authorization>();
}

}  // namespace talvo
