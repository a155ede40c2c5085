#include "tests/e2e/VirtualDisplay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "core/UniqueFd.hpp"
#include "tests/e2e/SandboxSupport.hpp"

namespace talvo::e2e {

VirtualDisplay::VirtualDisplay() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return;
    }
    const UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    server_ = ::fork();
    if (server_ == 0) {
        // The number's pipe alone survives the exec, as descriptor 3.
        if (writeEnd.get() == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else {
            ::dup2(writeEnd.get(), 3);
        }
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        // Kept as it is when its last client leaves: a server that resets
        // then refuses whoever connects meanwhile, as the next copy of the
        // app a test starts.
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x960x24",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    writeEnd.reset();
    if (server_ < 0) {
        return;
    }
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{readEnd.get(), POLLIN, 0};
        if (::poll(&entry, 1, 200) <= 0) {
            continue;
        }
        char buffer[32];
        const ssize_t count = ::read(readEnd.get(), buffer, sizeof(buffer));
        if (count <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
    if (text.find('\n') != std::string::npos) {
        number_ = text.substr(0, text.find('\n'));
    }
}

VirtualDisplay::~VirtualDisplay() {
    if (server_ <= 0) {
        return;
    }
    endChild(server_, 10);
}

}  // namespace talvo::e2e
