/*
 * Turns one request into at most one store operation and answers with the status the store reports
 * afterwards, so every reply, a status request's included, shows the state after the action.
 */
#include "core/RoutingControl.hpp"

#include "core/RoutingRequest.hpp"
#include "core/SystemRoutingError.hpp"

namespace talvo {

Bytes RoutingControl::perform(BytesView bytes, std::uint32_t ownerUID) const {
    if (bytes.size() > RoutingRequest::maximumSize) {
        throw SystemRoutingException(SystemRoutingError::policy);
    }
    const RoutingRequest request = RoutingRequest::decode(bytes);
    // Validation for this owner comes before any store call, so a refused request leaves the store
    // untouched.
    request.validate(ownerUID);
    switch (request.action) {
        case RoutingRequest::Action::status:
            break;
        case RoutingRequest::Action::stage:
            // The new transaction's id reaches the caller as "pending".
            store->stage(request.plan, ownerUID, request.expectedHash);
            break;
        case RoutingRequest::Action::commit:
            store->commit(*request.transaction, ownerUID);
            break;
        case RoutingRequest::Action::rollback:
            store->rollback(*request.transaction, ownerUID);
            break;
        case RoutingRequest::Action::prepareCore:
            throw SystemRoutingException(SystemRoutingError::policy);
        case RoutingRequest::Action::discardCore:
            store->discardCore();
            break;
    }
    // Reached after every action except prepareCore; a store error thrown above skips it and
    // passes on instead of a status.
    return store->status(ownerUID).data();
}

}  // namespace talvo
