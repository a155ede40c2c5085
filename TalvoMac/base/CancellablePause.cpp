/*
 * Waits on a local condition variable whose predicate never holds, so only the timeout or a stop
 * ends the wait; a stop then throws.
 */
#include "TalvoMac/base/CancellablePause.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/Cancellation.hpp"

namespace talvo {

void cancellablePause(double seconds, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
    throwIfCancelled(stop);
}

}  // namespace talvo
