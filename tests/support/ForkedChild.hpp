#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace talvo::test {

// A child forked by a test, killed and reaped however the test ends (a
// failed assertion returns early), so no later test in the same process
// finds a child it did not start. In the child, pid() is 0 and nothing is
// done at the end: the child leaves with _exit.
class ForkedChild {
public:
    ForkedChild() : pid_(::fork()) {}
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;
    ~ForkedChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }

    pid_t pid() const noexcept { return pid_; }

private:
    const pid_t pid_;
};

}  // namespace talvo::test
