#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/CodeSignature.hpp"
#include "core/RoutingPreflight.hpp"
#include "platform/ConsoleUser.hpp"
#include "platform/HomeDirectory.hpp"
#include "platform/PeerProcess.hpp"

namespace talvo::routing_helper {

// The highest account number the system keeps for itself; the helper serves
// and routes for people only.
constexpr uid_t lastSystemUser = 500;

// What the routing helper takes from the system, with the running system's
// values from system(); tests point the paths at a temporary root and give
// scripted services.
struct HelperEnvironment {
    const CodeSignature* codeSignature = nullptr;
    std::shared_ptr<ConsoleUser> consoleUser;
    std::function<std::optional<UserAccount>(uid_t)> account;
    // The path the program was started from, read once as it starts (empty
    // when the system could not say): after an update replaced the bundle,
    // the running file is deleted or moved aside, while the program's path
    // still holds the installed helper.
    std::filesystem::path ownExecutable;
    std::filesystem::path applicationsDirectory;
    // The root routing store and the user who must own its files.
    std::filesystem::path storeDirectory;
    uid_t storeOwner = 0;
    // The channel's socket and the user who must own its directory.
    std::filesystem::path channelSocket;
    uid_t channelOwner = 0;
    RoutingPreflight preflight;
    // Replaces the process with `program`; returns only when that failed.
    std::function<void(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment)>
        execute;
    // Throws unless every piece of code the process (held by its directory
    // under /proc) runs is the system's or the installed app's, as they
    // brought it, the open executable is among it, and nothing traces it.
    std::function<void(int process, int executable)> requireTrustedCode = PeerProcess::requireUnchangedRootOwnedCode;

    static HelperEnvironment system();
};

// The program's own path as `link` names it, within the platform's 1024-byte
// buffer, with every link resolved; empty when it cannot be read or does not
// fit.
std::filesystem::path startedFrom(const std::filesystem::path& link);

// The modes of the program's argument rule: none of its arguments serves the
// channel, exactly "--route" runs the routing core, anything else is refused.
enum class HelperMode { listener, route };

// The mode for the process's real user and its arguments after the program
// path; none (exit status 2) unless the real user is root.
std::optional<HelperMode> helperMode(uid_t realUser, const std::vector<std::string>& arguments);

}  // namespace talvo::routing_helper
