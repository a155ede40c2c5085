/*
 * Drives the routing helper's daemons from the tests. Registration changes go through root's
 * service manager channel with a 30-second limit. Status queries go to the launchd service
 * manager, which folds its errors into notFound. restartRoutingHelper unregisters, registers, then
 * polls the helper's Unix socket until it accepts a connection. expectNoSystemRouting checks the
 * store directory, the store's running state and the route table.
 */
#include "tests/e2e/RoutingDaemons.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "TalvoMac/routing/RoutingHelperClient.hpp"
#include "core/RootRoutingStore.hpp"
#include "core/UniqueFd.hpp"
#include "tests/e2e/SandboxSupport.hpp"

namespace talvo::e2e {

namespace fs = std::filesystem;

void changeRoutingDaemon(const std::string& action, std::string_view plist) {
    try {
        ServiceManagerChannel().request(
            {{"op", "service"}, {"action", action}, {"kind", "daemon"}, {"name", std::string(plist)}},
            std::chrono::seconds(30));
    } catch (const ServiceManagementError&) {
        // Unregistering what is not registered: nothing to do.
    }
}

ServiceStatus routingDaemonStatus(std::string_view plist) {
    try {
        return LaunchdServiceManager().status(ServiceKind::daemon, plist);
    } catch (const ServiceManagementError&) {
        return ServiceStatus::notFound;
    }
}

bool routingDaemonUnregistered(std::string_view plist) {
    const ServiceStatus status = routingDaemonStatus(plist);
    // Both outcomes count, so a daemon whose property list left with the app, which the catch
    // above turns into notFound, still passes as unregistered.
    return status == ServiceStatus::notRegistered || status == ServiceStatus::notFound;
}

bool routingHelperListens() {
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket(paths::routingChannelSocket);
    // Strictly below, so the zero-initialized address keeps at least one zero byte after the
    // copied path as its terminator.
    if (!fd || socket.size() >= sizeof address.sun_path) {
        return false;
    }
    socket.copy(address.sun_path, socket.size());
    // The helper closes this connection unanswered: root is not the app.
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool restartRoutingHelper() {
    changeRoutingDaemon("unregister", RoutingHelperClient::controlDaemonPlist);
    changeRoutingDaemon("register", RoutingHelperClient::controlDaemonPlist);
    return pollFor(10, routingHelperListens);
}

void expectNoSystemRouting() {
    for (const char* file : {"core", "core.sha256", "policy.json", "configuration.json", "transaction.json"}) {
        EXPECT_FALSE(fs::exists(fs::path(routingStore) / file)) << file;
    }
    EXPECT_FALSE(RootRoutingStore(routingStore, 0).isRunning());
    // Any "utun" entry in the IPv4 routing table counts as a routing interface still up.
    EXPECT_EQ(run("/usr/sbin/netstat -rn -f inet").output.find("utun"), std::string::npos);
}

}  // namespace talvo::e2e
