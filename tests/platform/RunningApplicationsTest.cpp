#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "core/UniqueFd.hpp"
#include "platform/RunningApplications.hpp"
#include "tests/support/ReapedChild.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

class RunningApplicationsTest : public ::testing::Test {
protected:
    test::TempDir root;
    fs::path runtime = root / "runtime";
    const std::string bundle = "test.talvo.running";

    void SetUp() override {
        fs::create_directory(runtime);
        ::chmod(runtime.c_str(), 0700);
    }

    // A running copy of the user: the listener on the channel's name.
    std::optional<LocalRunningApplications::Listener> listen(const std::string& name) const {
        return LocalRunningApplications::Listener::bind(runtime, name, ::getuid());
    }

    void activate(const std::string& name) const { LocalRunningApplications(::getuid(), runtime).activateOthers(name); }

    fs::path channelPath(const std::string& name) const { return runtime / (name + ".activate"); }
};

TEST_F(RunningApplicationsTest, AsksTheUsersOtherCopyOverItsChannelOnly) {
    // This process listening is not another copy: it is not asked.
    const auto own = listen(bundle);
    ASSERT_TRUE(own);
    activate(bundle);
    const UniqueFd accepted(::accept4(own->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    ASSERT_GE(accepted.get(), 0);
    char buffer[16] = {};
    EXPECT_EQ(::recv(accepted.get(), buffer, sizeof(buffer), 0), 0) << "the copy itself was asked";

    // Another copy of the same user, in a child process, is asked once it
    // listens: a copy that has not bound its name yet is rightly not found.
    const std::string other = bundle + ".other";
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        const auto listening = listen(other);
        if (!listening) {
            ::_exit(2);
        }
        [[maybe_unused]] const ssize_t told = ::write(ready[1], "l", 1);
        pollfd entry{listening->fd(), POLLIN, 0};
        const UniqueFd peer(::poll(&entry, 1, 10000) == 1 ? ::accept4(listening->fd(), nullptr, nullptr, SOCK_CLOEXEC)
                                                          : -1);
        char line[16] = {};
        const ssize_t got = ::recv(peer.get(), line, sizeof(line) - 1, MSG_WAITALL);
        ::_exit(got > 0 && std::string(line) == LocalRunningApplications::activateRequest ? 0 : 1);
    }
    test::ReapedChild copy(child);
    ::close(ready[1]);
    const UniqueFd told(ready[0]);
    pollfd listening{told.get(), POLLIN, 0};
    char byte = 0;
    EXPECT_TRUE(::poll(&listening, 1, 20000) == 1 && ::read(told.get(), &byte, 1) == 1)
        << "the other copy never listened";
    activate(other);
    EXPECT_EQ(copy.exitStatus(std::chrono::seconds(20)), 0);

    // Nobody listening: nothing happens, nothing fails.
    activate(bundle + ".nobody");
}

TEST_F(RunningApplicationsTest, NameLivesOnlyInADirectoryOfTheUserAloneAndGoesWithItsListener) {
    ASSERT_TRUE(LocalRunningApplications::channelAddress(runtime, bundle, ::getuid()));
    EXPECT_FALSE(LocalRunningApplications::channelAddress(runtime, bundle, ::getuid() + 1));
    EXPECT_FALSE(LocalRunningApplications::channelAddress(root / "missing", bundle, ::getuid()));
    fs::create_directory_symlink(runtime, root / "link");
    EXPECT_FALSE(LocalRunningApplications::channelAddress(root / "link", bundle, ::getuid()));
    for (const mode_t mode : {0710, 0701, 0750, 0777}) {
        ::chmod(runtime.c_str(), mode);
        EXPECT_FALSE(LocalRunningApplications::channelAddress(runtime, bundle, ::getuid())) << std::oct << mode;
        EXPECT_FALSE(listen(bundle)) << std::oct << mode;
    }
    ::chmod(runtime.c_str(), 0700);
    EXPECT_FALSE(LocalRunningApplications::channelAddress(runtime, std::string(200, 'x'), ::getuid()));

    {
        const auto first = listen(bundle);
        ASSERT_TRUE(first);
        EXPECT_TRUE(fs::is_socket(channelPath(bundle)));
        // A copy answers there: a second one does not take its name.
        EXPECT_FALSE(listen(bundle));
    }
    EXPECT_FALSE(fs::exists(channelPath(bundle)));

    // A socket left by a copy that ended is taken over; anything else at
    // the name is left alone.
    {
        const UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const auto address = LocalRunningApplications::channelAddress(runtime, bundle, ::getuid());
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length), 0);
    }
    EXPECT_TRUE(listen(bundle));
    root.write("runtime/" + bundle + ".activate", "a file");
    EXPECT_FALSE(listen(bundle));
    EXPECT_EQ(test::readFile(channelPath(bundle)), "a file");
}

TEST_F(RunningApplicationsTest, AnotherUserCannotTakeTheName) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as a second user";
    }
    constexpr uid_t owner = 65533;
    constexpr uid_t stranger = 65534;
    ASSERT_EQ(::chown(root.path().c_str(), owner, owner), 0);
    ASSERT_EQ(::chown(runtime.c_str(), owner, owner), 0);
    // The stranger neither binds the name before the owner's copy starts nor
    // reaches the owner's copy; the owner's copy then takes its name.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(stranger) != 0 || ::setuid(stranger) != 0) {
            ::_exit(3);
        }
        const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, channelPath(bundle).c_str());
        const bool bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        // Its own listener, as if the owner's runtime directory were its own.
        const bool listening = LocalRunningApplications::Listener::bind(runtime, bundle, stranger).has_value();
        ::_exit(bound || listening ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(channelPath(bundle)));
    EXPECT_TRUE(LocalRunningApplications::Listener::bind(runtime, bundle, owner));
}

}  // namespace
}  // namespace talvo
