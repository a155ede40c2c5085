#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <string>

#include "core/UniqueFd.hpp"
#include "platform/RunningApplications.hpp"

namespace talvo {
namespace {

// A running copy of the user: a listener on the channel's abstract name.
UniqueFd listenAs(const std::string& bundle) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto channel = LocalRunningApplications::channelAddress(bundle, ::getuid());
    EXPECT_TRUE(channel);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&channel->address), channel->length), 0);
    EXPECT_EQ(::listen(fd.get(), 1), 0);
    return fd;
}

TEST(RunningApplicationsTest, AsksTheUsersOtherCopyOverItsChannelOnly) {
    const std::string bundle = "test.talvo.running." + std::to_string(::getpid());
    // This process listening is not another copy: it is not asked.
    const UniqueFd own = listenAs(bundle);
    LocalRunningApplications().activateOthers(bundle);
    const UniqueFd accepted(::accept4(own.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    ASSERT_GE(accepted.get(), 0);
    char buffer[16] = {};
    EXPECT_EQ(::recv(accepted.get(), buffer, sizeof(buffer), 0), 0) << "the copy itself was asked";

    // Another copy of the same user, in a child process, is asked.
    const std::string other = bundle + ".other";
    const pid_t child = ::fork();
    if (child == 0) {
        const UniqueFd listening = listenAs(other);
        const UniqueFd peer(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
        char line[16] = {};
        const ssize_t got = ::recv(peer.get(), line, sizeof(line) - 1, MSG_WAITALL);
        ::_exit(got > 0 && std::string(line) == LocalRunningApplications::activateRequest ? 0 : 1);
    }
    int status = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        ::usleep(20000);
        LocalRunningApplications().activateOthers(other);
        if (::waitpid(child, &status, WNOHANG) == child) {
            break;
        }
    }
    if (status == -1) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Nobody listening: nothing happens, nothing fails.
    LocalRunningApplications().activateOthers(bundle + ".nobody");
}

}  // namespace
}  // namespace talvo
