/*
 * Asks the service manager channel for the console user's uid and waits at most five seconds. A
 * failed or thrown request, a missing or non-unsigned "uid" field, or a value too big for uid_t
 * all give 0.
 */
#include "platform/ConsoleUser.hpp"

#include <limits>

namespace talvo {

LaunchdConsoleUser::LaunchdConsoleUser(ServiceManagerChannel channel) : channel_(std::move(channel)) {}

uid_t LaunchdConsoleUser::uid() noexcept {
    try {
        nlohmann::json reply = channel_.request({{"op", "consoleUser"}}, std::chrono::seconds(5));
        auto value = reply.find("uid");
        if (value == reply.end() || !value->is_number_unsigned())
            return 0;
        auto uid = value->get<std::uint64_t>();
        if (uid > std::numeric_limits<uid_t>::max())
            return 0;
        return static_cast<uid_t>(uid);
    } catch (...) {
        return 0;
    }
}

}  // namespace talvo
