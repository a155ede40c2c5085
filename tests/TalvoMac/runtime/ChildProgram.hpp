#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace talvo::test {

// The child program built beside the tests (tests/TalvoMac/child).
inline const std::filesystem::path childProgram = TALVO_TEST_CHILD;

// Waits up to ten seconds for the child to write `file`, and returns its
// contents.
inline std::optional<std::string> awaitFile(const std::filesystem::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(file);
        std::string contents;
        if (in && std::getline(in, contents)) {
            return contents;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// Whether the process is gone entirely: not running and not left as a
// zombie. Waits up to ten seconds for it.
inline bool awaitGone(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto stat = std::filesystem::path("/proc") / std::to_string(pid);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!std::filesystem::exists(stat)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace talvo::test
