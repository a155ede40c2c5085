#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "core/UniqueFd.hpp"
#include "standins/launchd/ServiceManagerDaemon.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo::standin {
namespace {

namespace fs = std::filesystem;

UniqueFd unixSocket(const fs::path& path, bool connect) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    const int done = connect ? ::connect(socket.get(), raw, sizeof address) : ::bind(socket.get(), raw, sizeof address);
    return done == 0 ? std::move(socket) : UniqueFd(-1);
}

// Whoever waits for the socket's name, as the sandbox does before its first
// request, connects at once and is never refused; a socket a start that died
// half-way left under the other name does not stop the next start.
TEST(ServiceManagerSocketTest, TheNameAppearsOnlyOnceTheSocketListens) {
    test::TempDir temp;
    const ServiceManagerPaths paths{temp / "launchd.sock", temp / "logs", temp / "Talvo IP.app", temp / "LaunchDaemons",
                                    temp / "owner"};
    const fs::path binding = temp / "launchd.sock.binding";
    ASSERT_TRUE(unixSocket(binding, false));
    ServiceManagerDaemon daemon(paths, Settings(temp / "settings"));

    std::atomic<bool> stopping{false};
    std::atomic<bool> ended{false};
    std::string failure;
    std::jthread serving([&] {
        try {
            daemon.serve(stopping);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        ended = true;
    });
    // Stops the daemon before the thread is joined, however the test ends.
    struct Stop {
        std::atomic<bool>& flag;
        ~Stop() { flag = true; }
    } const stop{stopping};

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(paths.socket) && !ended && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(fs::exists(paths.socket)) << failure;
    EXPECT_TRUE(unixSocket(paths.socket, true)) << std::strerror(errno);
    struct stat info {};
    ASSERT_EQ(::stat(paths.socket.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666u);
    EXPECT_FALSE(fs::exists(binding));
}

}  // namespace
}  // namespace talvo::standin
