#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "TalvoMac/runtime/RunProcess.hpp"

namespace talvo {

// runProcess as a value, so each component that starts system tools takes it
// through its constructor and tests hand in a scripted runner instead.
using ProcessRunner =
    std::function<CommandResult(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                bool captureOutput, double timeout, std::stop_token stop)>;

}  // namespace talvo
