#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

namespace talvo::test {

// A child a test forked, killed if it still runs and reaped however the test
// ends (a failed assertion returns early), so no later test in the same
// process finds a child it did not start.
class ReapedChild {
public:
    // A pid of a fork or spawn that failed is never acted on: kill(-1)
    // would reach every process.
    explicit ReapedChild(pid_t pid) noexcept : pid_(pid) {}
    ~ReapedChild() { end(); }
    ReapedChild(const ReapedChild&) = delete;
    ReapedChild& operator=(const ReapedChild&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // Killed now and reaped.
    void end() noexcept {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

    // Its exit status once it ends by itself, waiting at most `limit`; none
    // when it ended otherwise or still runs.
    std::optional<int> exitStatus(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (pid_ > 0) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

private:
    pid_t pid_;
};

}  // namespace talvo::test
