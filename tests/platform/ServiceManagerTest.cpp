/*
 * Tests the client side of the service-manager channel against a local Unix-socket server run by
 * the test. FakeServiceManager binds a socket in a temporary directory and accepts one connection
 * on a background thread. The thread reads the request until the client closes its sending side,
 * then either sends a fixed reply or waits for the client to hang up. request() joins that thread
 * before parsing what arrived, so call it only after the client call has returned. codeOf turns a
 * thrown ServiceManagementError into its code, with 0 meaning nothing was thrown.
 */
#include "platform/ServiceManager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ConsoleUser.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

// A one-connection stand-in for the service manager: records the request
// line and answers with a fixed reply (or with nothing, holding the line).
class FakeServiceManager {
public:
    // The socket lives at directory/launchd.sock. With answer false the server holds the
    // connection open and never replies, so the client's timeout can be tested.
    FakeServiceManager(const test::TempDir& directory, std::string reply, bool answer = true)
        : path_(directory / "launchd.sock") {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The copy length is one short of sun_path and address was zero-initialised, so a trailing
        // zero always remains; a longer path would simply be cut off.
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        // The reply is moved into the thread, so the thread owns it once the constructor returns.
        // The thread writes request_, which the test reads only after a join.
        server_ = std::thread([this, reply = std::move(reply), answer] {
            // Fails, and the thread ends with no request, when the listener is shut down before
            // any client connects.
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            char buffer[4096];
            ssize_t n;
            // A request may arrive over several reads. recv returns 0 only once the client has
            // shut down writing, so the client must do that before any reply is sent.
            while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0)
                request_.append(buffer, static_cast<size_t>(n));
            if (answer)
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            else
                ::recv(fd, buffer, 1, 0);  // until the client gives up
            ::close(fd);
        });
    }
    ~FakeServiceManager() {
        ::shutdown(listener_, SHUT_RDWR);
        server_.join();
        ::close(listener_);
    }
    // The default expects the server to be owned by this process's effective user, which is true
    // of this fake. Passing another uid exercises the channel's check of who serves the socket.
    ServiceManagerChannel channel(uid_t serverUid = ::geteuid()) const {
        return ServiceManagerChannel(path_, serverUid);
    }
    nlohmann::json request() {
        // Joining first means request_ is complete and no longer written. The empty thread put in
        // its place keeps the destructor's later join valid.
        server_.join();
        server_ = std::thread([] {});
        return nlohmann::json::parse(request_);
    }

private:
    std::filesystem::path path_;
    int listener_ = -1;
    std::thread server_;
    std::string request_;
};

// Any exception other than ServiceManagementError propagates and fails the test.
int codeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ServiceManagementError& error) {
        return error.code();
    }
    return 0;
}

TEST(ServiceManagerTest, AsksForAStatusByKindAndName) {
    test::TempDir directory;
    FakeServiceManager fake(directory, "{\"ok\":true,\"status\":2}\n");
    LaunchdServiceManager manager(fake.channel());
    // Reply status 2 is expected to map to requiresApproval.
    EXPECT_EQ(manager.status(ServiceKind::daemon, "com.talvo.ip.routing.data.plist"), ServiceStatus::requiresApproval);
    EXPECT_EQ(
        fake.request(),
        (nlohmann::json{
            {"op", "service"}, {"action", "status"}, {"kind", "daemon"}, {"name", "com.talvo.ip.routing.data.plist"}}));
}

TEST(ServiceManagerTest, RefusalCarriesTheServiceManagersCode) {
    test::TempDir directory;
    FakeServiceManager fake(directory, "{\"ok\":false,\"error\":4,\"message\":\"not yours\"}\n");
    LaunchdServiceManager manager(fake.channel());
    // An empty name is expected to leave the name key out of the request. With ok false, the
    // reply's error number becomes the thrown code.
    EXPECT_EQ(codeOf([&] { manager.registerService(ServiceKind::mainApp, ""); }), 4);
    EXPECT_EQ(fake.request(), (nlohmann::json{{"op", "service"}, {"action", "register"}, {"kind", "mainApp"}}));
}

TEST(ServiceManagerTest, AnythingButAClearAnswerIsUnavailable) {
    constexpr int unavailable = ServiceManagementError::serviceUnavailable;
    // Each reply is lacking something: text that is not JSON, no ok field, ok with no status, a
    // status of 9, and no reply at all, where the server closes at once.
    const char* const replies[] = {"not json\n", "{\"status\":1}\n", "{\"ok\":true}\n", "{\"ok\":true,\"status\":9}\n",
                                   ""};
    for (const char* reply : replies) {
        // Each fake needs its own directory, because the socket file left behind by a previous
        // fake would make bind fail on the same path.
        test::TempDir directory;
        FakeServiceManager fake(directory, reply);
        LaunchdServiceManager manager(fake.channel());
        EXPECT_EQ(codeOf([&] { manager.legacyStatus("/Library/LaunchDaemons/x.plist"); }), unavailable) << reply;
    }
    test::TempDir directory;
    EXPECT_EQ(
        codeOf([&] { LaunchdServiceManager(ServiceManagerChannel(directory / "absent.sock")).legacyStatus("/x"); }),
        unavailable);
    {
        // Served by a user other than the one expected.
        FakeServiceManager fake(directory, "{\"ok\":true,\"status\":1}\n");
        // The channel expects one uid above the real owner, so the server's true owner does not
        // match and the request must be refused.
        EXPECT_EQ(codeOf([&] { fake.channel(::geteuid() + 1).request({{"op", "consoleUser"}}); }), unavailable);
    }
    test::TempDir silent;
    FakeServiceManager fake(silent, "", false);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(codeOf([&] {
                  // Against the silent server, only the 200 ms timeout can end this call.
                  fake.channel().request({{"op", "consoleUser"}}, std::chrono::milliseconds(200));
              }),
              unavailable);
    // The five-second bound only checks that the timeout ended the wait; it does not test how
    // precise the timeout is.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(ServiceManagerTest, ConsoleUserIsZeroWhenUnknown) {
    test::TempDir directory;
    {
        FakeServiceManager fake(directory, "{\"ok\":true,\"uid\":501}\n");
        EXPECT_EQ(LaunchdConsoleUser(fake.channel()).uid(), 501u);
    }
    test::TempDir other;
    // A second directory is used because the first fake's socket file outlives its scope.
    FakeServiceManager refusing(other, "{\"ok\":false,\"error\":5}\n");
    EXPECT_EQ(LaunchdConsoleUser(refusing.channel()).uid(), 0u);
    EXPECT_EQ(LaunchdConsoleUser(ServiceManagerChannel(other / "absent.sock")).uid(), 0u);
}

}  // namespace
}  // namespace talvo
