// The route-table preflight against the sandbox's netstat and ifconfig at
// their macOS paths, with and without the routing core's interface, and the
// routing core's configuration as the proxy core checks it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/RoutingPreflight.hpp"
#include "core/SystemRoutingPlan.hpp"
#include "standins/support/NetworkTables.hpp"
#include "standins/support/ProcessInfo.hpp"
#include "tests/e2e/SandboxSupport.hpp"
#include "tests/support/SystemRoutingTesting.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo::e2e {
namespace {

SystemRoutingPlan desktopPlan() {
    return SystemRoutingPlan::decode(viewOf(
        R"({"schema":2,"ownerUID":501,"applications":[],"directApplications":[)"
        R"({"bundleIdentifier":"com.microsoft.edgemac","bundlePath":"/Applications/Microsoft Edge.app"},)"
        R"({"bundleIdentifier":"com.talvo.ip.prototype","bundlePath":"/Applications/Talvo IP.app"}]})"));
}

// The routing core's interface as the stand-in tools show it while a core
// runs, recorded for this test process and removed with it.
class RoutingInterfaceUp {
public:
    RoutingInterfaceUp() {
        standin::RoutingInterface tun;
        tun.pid = ::getpid();
        tun.startTicks = standin::processStartTicks(::getpid()).value_or(0);
        tun.mtu = 1400;
        tun.addresses.assign(SystemRoutingPlan::addresses.begin(), SystemRoutingPlan::addresses.end());
        tun.routes.assign(SystemRoutingPlan::routePrefixes.begin(), SystemRoutingPlan::routePrefixes.end());
        name_ = standin::addRoutingInterface(standin::routingInterfacesDirectory(), tun);
    }
    ~RoutingInterfaceUp() { standin::removeRoutingInterface(standin::routingInterfacesDirectory(), name_); }
    RoutingInterfaceUp(const RoutingInterfaceUp&) = delete;
    RoutingInterfaceUp& operator=(const RoutingInterfaceUp&) = delete;

private:
    std::string name_;
};

class RoutingPreflightTest : public SandboxTest {};

TEST_F(RoutingPreflightTest, ClearTablesThenTheRoutingInterface) {
    const RoutingPreflight preflight;
    const RoutingPreflight::Snapshot clear = preflight.snapshot();
    RoutingPreflight::assertRouteTables(clear.ipv4, clear.ipv6, clear.interfaces);
    EXPECT_FALSE(RoutingPreflight::hasRoutingInterface(clear));

    {
        const RoutingInterfaceUp tun;
        const RoutingPreflight::Snapshot up = preflight.snapshot();
        EXPECT_TRUE(RoutingPreflight::hasRoutingInterface(up)) << up.ipv4 << up.ipv6 << up.interfaces;
        EXPECT_EQ(test::systemRoutingErrorOf(
                      [&] { RoutingPreflight::assertRouteTables(up.ipv4, up.ipv6, up.interfaces); }),
                  SystemRoutingError::networkConflict);
    }
    EXPECT_FALSE(RoutingPreflight::hasRoutingInterface(preflight.snapshot()));
}

TEST_F(RoutingPreflightTest, ProxyCoreAcceptsTheRoutingConfiguration) {
    test::TempDir directory;
    const std::string path =
        directory.write("configuration.json", textOf(desktopPlan().configurationData()), 0644).string();
    EXPECT_EQ(run(std::string(TALVO_E2E_CORE) + " check -c " + shellQuote(path)).status, 0);
}

}  // namespace
}  // namespace talvo::e2e
