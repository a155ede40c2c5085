// A library a user preloads into the app that makes the app's process
// another program once it has connected: before the app's main it connects
// to the routing helper's channel, sends a status request and ends it, then,
// once the file named by TALVO_E2E_GO exists, executes the system's cat with
// the connection as its input and the file named by TALVO_E2E_OUT as its
// output, so whatever the helper answers lands there. The process the helper
// judges is the app until then and a root-owned program after.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/SystemPaths.hpp"

namespace {

__attribute__((constructor)) void connectThenExecute() {
    const char* go = std::getenv("TALVO_E2E_GO");
    const char* out = std::getenv("TALVO_E2E_OUT");
    if (go == nullptr || out == nullptr) {
        ::_exit(2);
    }
    const int connection = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket(talvo::paths::routingChannelSocket);
    std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
    static constexpr char request[] = R"({"action":"status"})";
    if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(connection, request, sizeof request - 1, MSG_NOSIGNAL) != ssize_t(sizeof request - 1) ||
        ::shutdown(connection, SHUT_WR) != 0) {
        ::_exit(3);
    }
    for (int waited = 0; waited < 3000 && ::access(go, F_OK) != 0; ++waited) {
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
    const int output = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (output < 0 || ::dup2(connection, 0) != 0 || ::dup2(output, 1) != 1) {
        ::_exit(4);
    }
    // Without the preload: the program that follows brings only its own and
    // the system's code.
    char name[] = "cat";
    char* const arguments[] = {name, nullptr};
    char* const environment[] = {nullptr};
    ::execve("/bin/cat", arguments, environment);
    ::_exit(127);
}

}  // namespace
