#pragma once

#include <filesystem>

namespace talvo {

// The home directory of the process's real user, as the user database
// records it; never taken from the environment, which another program may
// have set. Throws std::runtime_error when the user has no entry or no home.
std::filesystem::path homeDirectory();

}  // namespace talvo
