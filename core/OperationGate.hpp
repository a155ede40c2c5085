#pragma once

#include <mutex>
#include <optional>

#include "core/Uuid.hpp"

namespace talvo {

// Admits one operation at a time and carries its cancelled flag. A
// transaction holds the gate for its operations; the user interface holds
// the same gate to cancel the operation that runs on a worker thread. Every
// read and write of the state happens under the gate's mutex, and no
// operation does anything else while holding it.
class OperationGate {
public:
    OperationGate() = default;
    OperationGate(const OperationGate&) = delete;
    OperationGate& operator=(const OperationGate&) = delete;

    // Admits a new operation with a fresh identifier, uncancelled. Throws
    // LifecycleFailure(busy), changing nothing, while another one is admitted.
    Uuid begin();

    // Returns when `id` is the admitted operation and it was not cancelled.
    // Throws LifecycleFailure(invalidOperation) for a stale identifier (even
    // when the current operation is cancelled), else (cancelled).
    void check(const Uuid& id) const;

    // Asks the admitted operation to stop; does nothing while idle, so a
    // later operation never starts cancelled.
    void cancel() noexcept;

    // Ends the operation `id`; a stale identifier changes nothing.
    void finish(const Uuid& id) noexcept;

private:
    mutable std::mutex lock_;
    std::optional<Uuid> current_;
    bool cancelled_ = false;
};

}  // namespace talvo
