// What the stand-in service manager does for the system beyond single
// requests: it keeps KeepAlive jobs running, and no user can take the
// request slots of others.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/UniqueFd.hpp"
#include "platform/ConsoleUser.hpp"
#include "platform/SystemPaths.hpp"
#include "tests/e2e/SandboxSupport.hpp"

namespace talvo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

UniqueFd connectToServiceManager() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, std::string(paths::serviceManagerSocket).c_str());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return UniqueFd();
    return fd;
}

// A child process of `uid` that runs `body` and then stays until killed;
// the first byte it writes to `ready` says the body is done.
class Holder {
public:
    Holder(uid_t uid, const std::function<void()>& body) {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
                ::_exit(120);
            body();
            (void)!::write(ends[1], "r", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ends[1]);
        char byte = 0;
        ready_ = ::read(ends[0], &byte, 1) == 1;
        ::close(ends[0]);
    }
    ~Holder() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

class ServiceManagerLimitsTest : public SandboxTest {};

TEST_F(ServiceManagerLimitsTest, SlowSendersHoldOnlyTheirOwnSlots) {
    // One request has one deadline however its bytes trickle in: a byte
    // every half second does not keep a connection past it. The answer is
    // the refusal of a request that did not end in time.
    const int answeredAfter = asUser(strangerUid, [] {
        const UniqueFd fd = connectToServiceManager();
        const auto start = Clock::now();
        while (Clock::now() - start < std::chrono::seconds(20)) {
            char byte = 0;
            ssize_t got = ::recv(fd.get(), &byte, 1, MSG_DONTWAIT);
            // The refusal may be written, and the connection closed, between
            // the look for it and the next byte: it is still there to read.
            if (got < 0 && ::send(fd.get(), " ", 1, MSG_NOSIGNAL) != 1)
                got = std::max<ssize_t>(::recv(fd.get(), &byte, 1, MSG_DONTWAIT), 0);
            if (got > 0)
                return int(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
            if (got == 0)
                return 100;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return 101;
    });
    EXPECT_LE(answeredAfter, 10);

    // Another user opens every slot there is and sends one byte on each.
    const Holder stranger(strangerUid, [] {
        static std::vector<UniqueFd> held;
        for (int index = 0; index < 80; ++index) {
            UniqueFd fd = connectToServiceManager();
            if (fd && ::send(fd.get(), "{", 1, MSG_NOSIGNAL) == 1)
                held.push_back(std::move(fd));
        }
    });
    ASSERT_TRUE(stranger.ready());
    // The owner and root are answered all the same.
    EXPECT_EQ(asUser(ownerUid, [] { return LaunchdConsoleUser().uid() == ownerUid ? 0 : 1; }), 0);
    EXPECT_EQ(run("launchctl print system/com.talvo.ip.routing.control >/dev/null").status, 0);
}

TEST_F(ServiceManagerLimitsTest, KeepAliveJobComesBackAfterItDiesButNotAtOnce) {
    const std::string plist = "/var/root/com.talvo.test.keepalive.plist";
    const std::string target = "system/com.talvo.test.keepalive";
    std::ofstream(plist) << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>Label</key><string>com.talvo.test.keepalive</string>
<key>ProgramArguments</key><array><string>/usr/bin/sleep</string><string>600</string></array>
<key>RunAtLoad</key><true/>
<key>KeepAlive</key><true/>
</dict></plist>
)";
    ::chmod(plist.c_str(), 0644);
    // The job's start comes after this, so its throttle lasts at least until
    // ten seconds after it.
    const auto throttledUntil = Clock::now() + std::chrono::seconds(10);
    ASSERT_EQ(run("launchctl bootstrap system " + plist).status, 0);
    const pid_t first = printedPid(target);
    ASSERT_GT(first, 0);

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(pollFor(5, [&] { return printedPid(target) == 0; }));
    // Not again within launchd's throttle interval of its last start: every
    // answer that came back within it, however slowly the machine asks,
    // shows no process...
    int answersWithin = Clock::now() < throttledUntil ? 1 : 0;
    bool startedWithin = false;
    pid_t second = 0;
    EXPECT_TRUE(pollFor(25, [&] {
        second = printedPid(target);
        if (Clock::now() < throttledUntil) {
            ++answersWithin;
            startedWithin = startedWithin || second != 0;
            return false;
        }
        // ...but once it has passed.
        return second != 0;
    }));
    EXPECT_GT(answersWithin, 0);
    EXPECT_FALSE(startedWithin) << "started again within the throttle interval";
    EXPECT_NE(second, first);
    EXPECT_NE(run("launchctl print " + target).output.find("runs = 2"), std::string::npos);

    // Unloaded by request, it ends and stays gone.
    ASSERT_EQ(run("launchctl bootout " + target).status, 0);
    EXPECT_TRUE(pollFor(10, [&] { return ::kill(second, 0) != 0; }));
    EXPECT_NE(run("launchctl print " + target + " >/dev/null 2>&1").status, 0);
    ::unlink(plist.c_str());
}

}  // namespace
}  // namespace talvo::e2e
