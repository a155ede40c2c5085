#pragma once

#include <stop_token>

namespace talvo {

// Sleeps, or throws TaskCancelled as soon as `stop` is requested. The pause
// between the runtime's polls and between the routing client's retries.
void cancellablePause(double seconds, std::stop_token stop);

}  // namespace talvo
