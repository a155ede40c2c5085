/*
 * Fills the routing helper's environment with the running system's values, reads the program's own
 * path from its /proc link, and picks the helper's mode from the real user and the arguments. The
 * store and the channel are set to be owned by user 0. Execution replaces the process through
 * execve with copied argument and environment vectors.
 */
#include "routing-helper/HelperEnvironment.hpp"

#include <unistd.h>

#include "core/LossyUtf8.hpp"
#include "core/RootRoutingStore.hpp"
#include "platform/StandInCodeSignature.hpp"
#include "platform/SystemPaths.hpp"

namespace talvo::routing_helper {

HelperEnvironment HelperEnvironment::system() {
    return HelperEnvironment{
        &systemCodeSignature(),
        std::make_shared<LaunchdConsoleUser>(),
        userAccount,
        startedFrom("/proc/self/exe"),
        std::filesystem::path(paths::applicationsDirectory),
        RootRoutingStore::directory(),
        0,
        std::filesystem::path(paths::routingChannelSocket),
        0,
        RoutingPreflight(),
        [](const std::string& program, const std::vector<std::string>& arguments,
           const std::vector<std::string>& environment) {
            // Fresh writable copies, as execve wants them.
            std::vector<std::string> argumentCopies = arguments;
            // execve takes non-const char pointers, so the copies supply writable data() without
            // touching the caller's strings.
            std::vector<std::string> environmentCopies = environment;
            std::vector<char*> argv;
            for (std::string& argument : argumentCopies) {
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (std::string& variable : environmentCopies) {
                envp.push_back(variable.data());
            }
            envp.push_back(nullptr);
            ::execve(program.c_str(), argv.data(), envp.data());
        },
    };
}

std::filesystem::path startedFrom(const std::filesystem::path& link) {
    char buffer[1024];
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    // readlink adds no terminator, so the returned length bounds the text. A length equal to the
    // buffer size may be a truncated target, so it counts as unreadable, as a failed readlink
    // does.
    if (length <= 0 || std::size_t(length) >= sizeof buffer) {
        return {};
    }
    const std::string_view text(buffer, std::size_t(length));
    // The text is cut at the first NUL, if there is one, and decoded lossily so that any bytes
    // give a path.
    const std::filesystem::path path(decodeUtf8Lossy(viewOf(text.substr(0, text.find('\0')))));
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    // When resolving fails, the path exactly as the link gave it is returned.
    return error ? path : resolved;
}

std::optional<HelperMode> helperMode(uid_t realUser, const std::vector<std::string>& arguments) {
    if (realUser != 0) {
        return std::nullopt;
    }
    if (arguments.empty()) {
        return HelperMode::listener;
    }
    if (arguments.size() == 1 && arguments.front() == "--route") {
        return HelperMode::route;
    }
    return std::nullopt;
}

}  // namespace talvo::routing_helper
