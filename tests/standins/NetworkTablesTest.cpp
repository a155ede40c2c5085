#include "standins/support/NetworkTables.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <sstream>
#include <string>

#include "standins/support/ProcessInfo.hpp"
#include "tests/support/ScopedVariable.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo::standin {
namespace {

// Two /1 routes per family together cover the whole IPv4 or IPv6 space; netstatText must list only
// the routes of the family it is asked for.
RoutingInterface routingInterface() {
    RoutingInterface interface;
    interface.name = "utun4";
    interface.mtu = 1400;
    interface.addresses = {"198.18.240.1/30", "fd6e:7e76:656e::1/126"};
    interface.routes = {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"};
    return interface;
}

// Rows as whitespace-separated tokens, the way the route check reads them.
std::vector<std::vector<std::string>> rows(const std::string& text) {
    // Each non-empty line becomes one row, so the blank line in the base table adds nothing to the
    // counts.
    std::vector<std::vector<std::string>> result;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> tokens;
        for (std::string token; words >> token;)
            tokens.push_back(token);
        if (!tokens.empty())
            result.push_back(tokens);
    }
    return result;
}

TEST(NetworkTablesTest, RoutesOfTheInterfaceFollowTheBaseTable) {
    const std::string base =
        "Routing tables\n\nInternet:\nDestination Gateway Flags Netif Expire\n"
        "default 192.168.64.1 UGScg en0";
    // With false, only the IPv4 table is built: the base's four non-empty lines come first, then
    // the two IPv4 routes, so 4 + 2 = 6 rows.
    auto inet = rows(netstatText(base, {routingInterface()}, false));
    ASSERT_EQ(inet.size(), 6u);
    EXPECT_EQ(inet[4], (std::vector<std::string>{"0/1", "198.18.240.1", "UGSc", "utun4"}));
    EXPECT_EQ(inet[5], (std::vector<std::string>{"128/1", "198.18.240.1", "UGSc", "utun4"}));
    // With true, only the two IPv6 routes follow the single "Internet6:" line, so 1 + 2 = 3 rows.
    auto inet6 = rows(netstatText("Internet6:", {routingInterface()}, true));
    ASSERT_EQ(inet6.size(), 3u);
    EXPECT_EQ(inet6[1], (std::vector<std::string>{"::/1", "fd6e:7e76:656e::1", "UGSc", "utun4"}));
    EXPECT_EQ(inet6[2], (std::vector<std::string>{"8000::/1", "fd6e:7e76:656e::1", "UGSc", "utun4"}));
    // With no interfaces the base comes back unchanged apart from a closing line feed.
    EXPECT_EQ(netstatText(base, {}, false), base + "\n");
}

TEST(NetworkTablesTest, InterfaceBlockCarriesBothAddresses) {
    // The /30 address appears as a point-to-point link to itself with netmask 0xfffffffc, which is
    // 30 one bits; the IPv6 address keeps its prefix length 126.
    EXPECT_EQ(ifconfigText("lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384", {routingInterface()}),
              "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
              "utun4: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1400\n"
              "\tinet 198.18.240.1 --> 198.18.240.1 netmask 0xfffffffc\n"
              "\tinet6 fd6e:7e76:656e::1 prefixlen 126\n");
}

TEST(NetworkTablesTest, InterfaceGoesWithItsProcess) {
    test::TempDir directory;
    RoutingInterface mine = routingInterface();
    mine.pid = ::getpid();
    // Pid and start ticks together name this process; value() fails the test if the ticks cannot
    // be read.
    mine.startTicks = processStartTicks(::getpid()).value();
    auto name = addRoutingInterface(directory.path(), mine);
    EXPECT_EQ(name, "utun4");
    RoutingInterface gone = routingInterface();
    gone.pid = ::getpid();
    // The record needs a name of its own, so it gets the next free one, utun5, even though its
    // owner does not count as live.
    gone.startTicks = mine.startTicks + 1;  // the same pid, another process
    EXPECT_EQ(addRoutingInterface(directory.path(), gone), "utun5");
    // Only the entry whose pid and start ticks both match a running process is returned.
    auto live = liveRoutingInterfaces(directory.path(), ::geteuid());
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].name, "utun4");
    EXPECT_EQ(live[0].routes, mine.routes);
    // Once the live entry is removed, the list is empty; the stale utun5 entry never appeared in
    // it.
    removeRoutingInterface(directory.path(), name);
    EXPECT_TRUE(liveRoutingInterfaces(directory.path(), ::geteuid()).empty());
}

// The process's time zone is UTC for the life of the object; the zone it had
// comes back after, as every later test in this process shares it. The C
// library reads the variable again only when told.
class UtcZone {
public:
    // The member initializer has already set TZ when this body runs, so this tzset picks up UTC.
    UtcZone() { ::tzset(); }
    ~UtcZone() {
        // The old TZ must be restored before tzset runs, or the C library would keep UTC.
        zone_.reset();
        ::tzset();
    }

private:
    // Members are built before the constructor body runs, which is why the constructor's tzset
    // sees UTC.
    std::optional<test::ScopedVariable> zone_{std::in_place, "TZ", "UTC"};
};

TEST(ProcessInfoTest, LongStartIsCtimeWithoutTheLineFeed) {
    const UtcZone utc;
    // Under UTC the epoch gives the first ctime string; both expected strings lack ctime's
    // trailing line feed.
    EXPECT_EQ(formatLongStart(0), "Thu Jan  1 00:00:00 1970");
    EXPECT_EQ(formatLongStart(1736158272), "Mon Jan  6 10:11:12 2025");
    EXPECT_EQ(processExecutable(::getpid()).value_or(""), std::filesystem::read_symlink("/proc/self/exe").string());
    // Pid 0 has no readable start ticks, so the result is empty.
    EXPECT_FALSE(processStartTicks(0));
}

}  // namespace
}  // namespace talvo::standin
