#include "platform/LocalChannel.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <future>
#include <thread>

#include "tests/support/Gate.hpp"
#include "tests/support/ReapedChild.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t readCap = 32769;

// A server on a socket in a directory owned by the test user, answering
// each request with `answer` after the peer check `check`.
class LocalChannelTest : public ::testing::Test {
protected:
    test::TempDir root;
    fs::path directory = root / "run";
    fs::path socket = directory / "channel";
    std::function<void(const LocalChannelPeerCode&)> check = [](const LocalChannelPeerCode&) {};
    std::function<ChannelReply(const Bytes&)> answer = [](const Bytes& request) {
        return ChannelReply{7, request};
    };
    std::atomic<int> served{0};
    // The process expected to connect: this one, unless a test starts another.
    std::atomic<pid_t> peerPid{::getpid()};
    std::unique_ptr<LocalChannelListener> server;
    std::jthread serving;

    void SetUp() override {
        fs::create_directory(directory);
        ::chmod(directory.c_str(), 0755);
    }

    void TearDown() override { stop(); }

    void start(std::chrono::milliseconds readLimit = std::chrono::seconds(5), ConnectionShares shares = {},
               LocalChannelListener::ThreadStarter startThread = {}) {
        server = std::make_unique<LocalChannelListener>(
            socket, [this](const LocalChannelPeerCode& peer) { check(peer); }, readCap, ::getuid(), readLimit,
            std::move(shares), std::move(startThread));
        server->listen();
        serving = std::jthread([this](std::stop_token stop) {
            server->serve(
                [this](const LocalChannelPeer& peer) -> LocalChannelListener::Exported {
                    EXPECT_EQ(peer.uid, ::geteuid());
                    EXPECT_EQ(peer.pid, peerPid.load());
                    return [this](Bytes request, LocalChannelListener::Reply reply) {
                        ++served;
                        reply(answer(request));
                    };
                },
                stop);
        });
    }

    void stop() {
        if (serving.joinable()) {
            serving.request_stop();
            serving.join();
        }
    }

    // One exchange through the client; none when the connection closed.
    std::optional<ChannelReply> exchange(const Bytes& request, uid_t serverUid = ::getuid()) {
        const std::shared_ptr<LocalChannelConnection> connection =
            LocalChannelClient(socket, serverUid).connection(65536);
        std::promise<std::optional<ChannelReply>> outcome;
        connection->resume(
            request, [&](ChannelReply reply) { outcome.set_value(std::move(reply)); },
            [&] { outcome.set_value(std::nullopt); });
        std::future<std::optional<ChannelReply>> result = outcome.get_future();
        EXPECT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        connection->join();
        return result.get();
    }

    // A raw connection to the server's socket.
    int connectRaw() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket.c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }
};

TEST_F(LocalChannelTest, RepliesKeepNoDataAndEmptyDataApart) {
    const struct Case {
        ChannelReply reply;
    } cases[] = {
        {{0, std::nullopt}},
        {{0, Bytes{}}},
        {{-1, bytesOf("{}")}},
        {{std::numeric_limits<std::int64_t>::max(), Bytes(65536, 'x')}},
    };
    start();
    for (const Case& item : cases) {
        answer = [&](const Bytes&) { return item.reply; };
        EXPECT_EQ(exchange(bytesOf("ping")), item.reply);
    }
    // Data over the client's cap arrives one byte too long, so the caller
    // sees it was too long, and is never read to its end.
    answer = [](const Bytes&) { return ChannelReply{0, Bytes(1 << 20, 'y')}; };
    const std::optional<ChannelReply> large = exchange(bytesOf("ping"));
    ASSERT_TRUE(large && large->data);
    EXPECT_EQ(large->data->size(), 65537u);
}

TEST_F(LocalChannelTest, PeerThatFailsTheCheckIsClosedWithoutReply) {
    fs::path checked;
    pid_t checkedPid = 0;
    struct stat opened {};
    check = [&](const LocalChannelPeerCode& peer) {
        checked = peer.executablePath;
        checkedPid = peer.pid;
        ::fstat(peer.executable, &opened);
        throw std::runtime_error("not the app");
    };
    start();
    EXPECT_EQ(exchange(bytesOf("ping")), std::nullopt);
    // The check is given the running executable itself, open, and its name.
    struct stat running {};
    ASSERT_EQ(::stat("/proc/self/exe", &running), 0);
    EXPECT_EQ(checked, fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(checkedPid, ::getpid());
    EXPECT_EQ(opened.st_ino, running.st_ino);
    EXPECT_EQ(opened.st_dev, running.st_dev);
    EXPECT_EQ(served.load(), 0);
}

// A process of its own connects, and while the server checks it, it runs
// on, executes another program with the connection still open, or ends: only
// the process that still runs the file the check was given is served.
TEST_F(LocalChannelTest, PeerThatExecutesAnotherProgramOrEndsDuringTheCheckIsRefused) {
    const struct Case {
        std::string_view name;
        char step;  // what the peer does while it is checked
        bool served;
    } cases[] = {
        {"runs on", 'r', true},
        {"executes another program", 'e', false},
        {"ends", 'x', false},
    };
    start();
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // The connection is made by the peer; this process shares it, so it
        // sends the request and sees the reply or the close.
        const UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM, 0));
        int readyEnds[2];
        int stepEnds[2];
        ASSERT_EQ(::pipe2(readyEnds, O_CLOEXEC), 0);
        const UniqueFd readyRead(readyEnds[0]);
        const UniqueFd readyWrite(readyEnds[1]);
        ASSERT_EQ(::pipe2(stepEnds, O_CLOEXEC), 0);
        const UniqueFd stepRead(stepEnds[0]);
        const UniqueFd stepWrite(stepEnds[1]);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket.c_str());
        check = [&](const LocalChannelPeerCode& code) {
            ASSERT_EQ(code.pid, peerPid.load());
            ASSERT_EQ(::write(stepWrite.get(), &item.step, 1), 1);
            // Until what the peer does shows: another file behind its
            // executable link, or its end.
            struct stat checked {};
            ASSERT_EQ(::fstat(code.executable, &checked), 0);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (item.step == 'e' && std::chrono::steady_clock::now() < deadline) {
                struct stat running {};
                if (::fstatat(code.process, "exe", &running, 0) == 0 && running.st_ino != checked.st_ino) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            siginfo_t ended{};
            if (item.step == 'x') {
                ASSERT_EQ(::waitid(P_PID, id_t(code.pid), &ended, WEXITED | WNOWAIT), 0);
            }
        };
        const pid_t peer = ::fork();
        if (peer == 0) {
            char step = 0;
            if (::read(stepRead.get(), &step, 1) != 1 ||
                ::connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::write(readyWrite.get(), "c", 1) != 1 || ::read(stepRead.get(), &step, 1) != 1) {
                ::_exit(1);
            }
            if (step == 'e') {
                ::execl("/bin/sleep", "sleep", "60", nullptr);
            }
            if (step == 'r') {
                ::pause();
            }
            ::_exit(0);
        }
        ASSERT_GT(peer, 0);
        const test::ReapedChild reaped(peer);
        // Connects once the server knows whom to expect.
        peerPid = peer;
        ASSERT_EQ(::write(stepWrite.get(), "g", 1), 1);
        char byte = 0;
        ASSERT_EQ(::read(readyRead.get(), &byte, 1), 1);
        const int servedBefore = served.load();
        // A refused peer's connection may already be closed by the server
        // when the request goes out; the one that runs on is always read.
        const ssize_t sent = ::send(connection.get(), "ping", 4, MSG_NOSIGNAL);
        if (item.served) {
            ASSERT_EQ(sent, 4) << std::strerror(errno);
        } else {
            EXPECT_TRUE(sent == 4 || errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
        }
        ::shutdown(connection.get(), SHUT_WR);
        timeval limit{20, 0};
        ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string reply;
        char buffer[64];
        ssize_t count = 0;
        while ((count = ::recv(connection.get(), buffer, sizeof buffer, 0)) > 0) {
            reply.append(buffer, std::size_t(count));
        }
        // A refused peer's request stays unread, so its close may come as a
        // reset.
        EXPECT_TRUE(count == 0 || errno == ECONNRESET) << std::strerror(errno);
        EXPECT_EQ(!reply.empty(), item.served);
        EXPECT_EQ(served.load() - servedBefore, item.served ? 1 : 0);
    }
}

TEST_F(LocalChannelTest, ConnectionsBeyondTheCapOrWithoutAThreadAreClosedAndServingGoesOn) {
    // Two peers held in the check fill the cap: a third is closed at once.
    test::Gate held;
    std::atomic<int> checking{0};
    check = [&](const LocalChannelPeerCode&) {
        ++checking;
        held.wait();
    };
    start(std::chrono::seconds(5), ConnectionShares{.total = 2, .perUser = 2, .reserved = 0, .favoured = {}});
    std::vector<std::future<std::optional<ChannelReply>>> waiting;
    for (int index = 0; index < 2; ++index) {
        waiting.push_back(std::async(std::launch::async, [this] { return exchange(bytesOf("held")); }));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (checking.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(checking.load(), 2);
    EXPECT_EQ(exchange(bytesOf("third")), std::nullopt);
    held.open();
    for (auto& reply : waiting) {
        EXPECT_EQ(reply.get(), (ChannelReply{7, bytesOf("held")}));
    }
    EXPECT_EQ(exchange(bytesOf("after")), (ChannelReply{7, bytesOf("after")}));
    stop();

    // A connection whose thread cannot be made is closed; the next is served.
    std::atomic<int> starts{0};
    start(std::chrono::seconds(5), {}, [&](std::function<void()> body) {
        if (++starts == 1) {
            throw std::system_error(EAGAIN, std::generic_category(), "thread");
        }
        std::thread(std::move(body)).detach();
    });
    EXPECT_EQ(exchange(bytesOf("first")), std::nullopt);
    EXPECT_EQ(exchange(bytesOf("second")), (ChannelReply{7, bytesOf("second")}));
}

TEST_F(LocalChannelTest, SlotsAreSharedByUserBeforeThePeerIsChecked) {
    // One connection held in the check; with one user's share full, or only
    // the reserve left, the next is closed unchecked, unless its user is
    // the favoured one.
    const struct Case {
        std::string_view name;
        ConnectionShares shares;
        bool served;
    } cases[] = {
        {"share full", {.total = 16, .perUser = 1, .reserved = 0, .favoured = {}}, false},
        {"reserve, no one favoured", {.total = 2, .perUser = 2, .reserved = 1, .favoured = {}}, false},
        {"reserve, another user favoured", {.total = 2, .perUser = 2, .reserved = 1,
                                            .favoured = [] { return ::getuid() + 1; }}, false},
        {"reserve, this user favoured", {.total = 2, .perUser = 2, .reserved = 1, .favoured = [] { return ::getuid(); }},
         true},
    };
    for (const Case& item : cases) {
        test::Gate held;
        std::atomic<int> checking{0};
        check = [&](const LocalChannelPeerCode&) {
            if (++checking == 1) {
                held.wait();
            }
        };
        start(std::chrono::seconds(5), item.shares);
        auto first = std::async(std::launch::async, [this] { return exchange(bytesOf("held")); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (checking.load() < 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::optional<ChannelReply> second = exchange(bytesOf("second"));
        EXPECT_EQ(second.has_value(), item.served) << item.name;
        EXPECT_EQ(checking.load(), item.served ? 2 : 1) << item.name;
        held.open();
        EXPECT_EQ(first.get(), (ChannelReply{7, bytesOf("held")})) << item.name;
        stop();
    }
}

TEST_F(LocalChannelTest, ReadingStopsAfterTheCapAndAStalledPeerHoldsOnlyItsConnection) {
    // The server reads no further than the cap, yet the peer of an oversized
    // request still gets its refusal rather than a reset connection, also
    // when the request is larger than the socket buffers.
    std::size_t seen = 0;
    answer = [&](const Bytes& request) {
        seen = request.size();
        return request.size() > readCap - 1 ? ChannelReply{1, std::nullopt} : ChannelReply{0, Bytes{}};
    };
    start(std::chrono::milliseconds(500));
    const struct Case {
        std::size_t size;
        std::int64_t code;
    } cases[] = {{readCap - 1, 0}, {readCap, 1}, {readCap + 1, 1}, {60000, 1}, {4 << 20, 1}};
    for (const Case& item : cases) {
        const std::optional<ChannelReply> reply = exchange(Bytes(item.size, 'a'));
        ASSERT_TRUE(reply) << item.size;
        EXPECT_EQ(reply->code, item.code) << item.size;
        EXPECT_EQ(seen, std::min(item.size, readCap)) << item.size;
    }

    // A peer that never ends its request is closed at the deadline, and
    // others are served meanwhile.
    const int stalled = connectRaw();
    ASSERT_EQ(::send(stalled, "{", 1, MSG_NOSIGNAL), 1);
    answer = [](const Bytes& request) { return ChannelReply{0, request}; };
    EXPECT_EQ(exchange(bytesOf("other")), (ChannelReply{0, bytesOf("other")}));
    char byte = 0;
    timeval limit{10, 0};
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_EQ(::recv(stalled, &byte, 1, 0), 0);
    ::close(stalled);
}

TEST_F(LocalChannelTest, ClientTrustsOnlyTheExpectedOwnerAndAnUnwritableDirectory) {
    start();
    ASSERT_TRUE(exchange(bytesOf("ping")));
    // Another user expected: the socket and its directory are not that user's.
    EXPECT_EQ(exchange(bytesOf("ping"), ::getuid() + 1), std::nullopt);
    ::chmod(directory.c_str(), 0775);
    EXPECT_EQ(exchange(bytesOf("ping")), std::nullopt);
    ::chmod(directory.c_str(), 0757);
    EXPECT_EQ(exchange(bytesOf("ping")), std::nullopt);
    EXPECT_EQ(served.load(), 1);
}

TEST_F(LocalChannelTest, BindReplacesOnlyAStaleSocket) {
    start();
    stop();
    // The socket file outlives its server: the next one takes its place.
    ASSERT_TRUE(fs::is_socket(socket));
    start();
    EXPECT_TRUE(exchange(bytesOf("ping")));

    // While a server answers there, another cannot start.
    LocalChannelListener second(socket, [](const LocalChannelPeerCode&) {}, readCap, ::getuid());
    EXPECT_THROW(second.listen(), LocalChannelError);
    stop();

    // Anything but a socket is left alone.
    fs::remove(socket);
    const fs::path file = root.write("run/channel", "not a socket");
    LocalChannelListener onFile(socket, [](const LocalChannelPeerCode&) {}, readCap, ::getuid());
    EXPECT_THROW(onFile.listen(), LocalChannelError);
    EXPECT_EQ(test::readFile(file), "not a socket");

    // A directory others may write is refused.
    fs::remove(file);
    ::chmod(directory.c_str(), 0777);
    LocalChannelListener open(socket, [](const LocalChannelPeerCode&) {}, readCap, ::getuid());
    EXPECT_THROW(open.listen(), LocalChannelError);
    LocalChannelListener otherOwner(socket, [](const LocalChannelPeerCode&) {}, readCap, ::getuid() + 1);
    ::chmod(directory.c_str(), 0755);
    EXPECT_THROW(otherOwner.listen(), LocalChannelError);
}

TEST_F(LocalChannelTest, ListenMakesAMissingDirectoryOthersCanEnterButNotWrite) {
    fs::remove(directory);
    start();
    struct stat status {};
    ASSERT_EQ(::lstat(directory.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    ASSERT_EQ(::lstat(socket.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666u);
}

}  // namespace
}  // namespace talvo
