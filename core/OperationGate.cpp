#include "core/OperationGate.hpp"

#include "core/LifecycleError.hpp"

namespace talvo {

Uuid OperationGate::begin() {
    // Drawn before taking the lock: the generator may fail, and the gate must
    // then be left as it was.
    const Uuid id = Uuid::random();
    const std::lock_guard guard(lock_);
    if (current_) {
        throw LifecycleFailure(LifecycleError::busy);
    }
    current_ = id;
    cancelled_ = false;
    return id;
}

void OperationGate::check(const Uuid& id) const {
    const std::lock_guard guard(lock_);
    if (!current_ || *current_ != id) {
        throw LifecycleFailure(LifecycleError::invalidOperation);
    }
    if (cancelled_) {
        throw LifecycleFailure(LifecycleError::cancelled);
    }
}

void OperationGate::cancel() noexcept {
    const std::lock_guard guard(lock_);
    if (current_) {
        cancelled_ = true;
    }
}

void OperationGate::finish(const Uuid& id) noexcept {
    const std::lock_guard guard(lock_);
    if (current_ && *current_ == id) {
        current_.reset();
        cancelled_ = false;
    }
}

}  // namespace talvo
