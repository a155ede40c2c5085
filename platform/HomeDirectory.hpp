#pragma once

#include <filesystem>
#include <string>

namespace talvo {

// The process's real user as the user database records it; never taken
// from the environment, which another program may have set.

// The user's home directory. Throws std::runtime_error when the user has no
// entry or no absolute home.
std::filesystem::path homeDirectory();

// The user's login name. Throws std::runtime_error when the user has no entry.
std::string currentUserName();

}  // namespace talvo
