#include "tests/e2e/VirtualDisplay.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/e2e/SandboxSupport.hpp"

namespace talvo::e2e {
namespace {

// Whether the child ended within `seconds`; it is reaped when it did.
bool reaped(pid_t pid, double seconds) {
    return pollFor(seconds, [pid] {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) != 0;
    });
}

}  // namespace

VirtualDisplay::VirtualDisplay(std::string number) : number_(std::move(number)) {
    const std::string display = ":" + number_;
    server_ = ::fork();
    if (server_ == 0) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execlp("Xvfb", "Xvfb", display.c_str(), "-nolisten", "tcp", "-screen", "0", "1280x960x24",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const std::string socket = "/tmp/.X11-unix/X" + number_;
    up_ = server_ > 0 && pollFor(20, [&] { return ::access(socket.c_str(), F_OK) == 0; });
}

VirtualDisplay::~VirtualDisplay() {
    if (server_ <= 0) {
        return;
    }
    ::kill(server_, SIGTERM);
    if (!reaped(server_, 10)) {
        ::kill(server_, SIGKILL);
        reaped(server_, 10);
    }
}

}  // namespace talvo::e2e
