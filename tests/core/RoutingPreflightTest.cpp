/*
 * Checks RoutingPreflight on two levels. assertRouteTables and hasRoutingInterface judge netstat
 * route tables and an ifconfig listing passed as text. The first refuses with networkConflict when
 * another tunnel, a split route or the TUN address ranges are already in use, or when a table is
 * unreadable. The second says whether the routing core's own utun is fully up. run executes one
 * tool with a fixed environment, a byte cap and a deadline, snapshot calls it for both netstat
 * tables and ifconfig in turn, and every child process must be reaped.
 */
#include "core/RoutingPreflight.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "core/SystemRoutingError.hpp"
#include "tests/support/ScopedVariable.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

// Route tables as macOS netstat prints them, with the default route on en0.
const std::string clearIPv4 =
    "Routing tables\n"
    "\n"
    "Internet:\n"
    "Destination        Gateway            Flags               Netif Expire\n"
    "default            192.168.1.1        UGScg                 en0       \n"
    "127                127.0.0.1          UCS                   lo0       \n"
    "127.0.0.1          127.0.0.1          UH                    lo0       \n"
    "169.254            link#6             UCS                   en0      !\n"
    "192.168.1          link#6             UCS                   en0      !\n";
const std::string clearIPv6 =
    "Routing tables\n"
    "\n"
    "Internet6:\n"
    "Destination                             Gateway                                 Flags               Netif Expire\n"
    "default                                 fe80::1%en0                             UGcg                  en0       \n"
    "::1                                     ::1                                     UHL                   lo0       \n"
    "fe80::%lo0/64                           fe80::1%lo0                             UcI                   lo0       \n";
const std::string clearInterfaces =
    "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
    "\tinet 127.0.0.1 netmask 0xff000000\n"
    "\tinet6 ::1 prefixlen 128\n"
    "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255\n";

// The routing core's TUN, as it looks once it is up.
const std::string tunIPv4 = clearIPv4 +
                            "0/1                198.18.240.2       UGSc                utun5\n"
                            "128/1              198.18.240.2       UGSc                utun5\n";
const std::string tunIPv6 = clearIPv6 +
                            "::/1                                    fd6e:7e76:656e::2                       UGSc  utun5\n"
                            "8000::/1                                fd6e:7e76:656e::2                       UGSc  utun5\n";
const std::string tunInterfaces = clearInterfaces +
                                  "utun5: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1400\n"
                                  "\tinet 198.18.240.1 --> 198.18.240.2 netmask 0xfffffffc\n"
                                  "\tinet6 fd6e:7e76:656e::1 prefixlen 126\n";

// Returns whether assertRouteTables threw. A SystemRoutingException of another kind still returns
// true but fails the check inside, and other exception types escape to the test.
bool conflicts(const std::string& ipv4, const std::string& ipv6, const std::string& interfaces) {
    try {
        RoutingPreflight::assertRouteTables(ipv4, ipv6, interfaces);
        return false;
    } catch (const SystemRoutingException& error) {
        EXPECT_EQ(error.error(), SystemRoutingError::networkConflict);
        return true;
    }
}

TEST(RoutingPreflightConflicts, JudgesTablesAndInterfaces) {
    struct Case {
        const char* name;
        std::string ipv4;
        std::string ipv6;
        std::string interfaces;
        bool conflict;
    };
    // A bare header, so a table can hold just one chosen default row without en0's clear default.
    const std::string header = "Destination Gateway Flags Netif\n";
    // Read off the rows: any half route (0/1, 128/1, their long forms, ::/1, 8000::/1) conflicts
    // whatever its interface, and so does a default through utun, ppp or ipsec. Rows of two or
    // three tokens are skipped, tabs separate like spaces, and 'default' is case-sensitive. A
    // table lacking the Destination or Netif word, or empty, conflicts, as does an interface
    // address in a TUN range, with IPv6 letters in any case.
    const Case cases[] = {
        {"default through en0 only", clearIPv4, clearIPv6, clearInterfaces, false},
        {"split route 0/1 through a tunnel", clearIPv4 + "0/1 10.8.0.1 UGSc utun3\n", clearIPv6, clearInterfaces, true},
        {"long form 128.0.0.0/1", clearIPv4 + "128.0.0.0/1 10.8.0.1 UGSc en0\n", clearIPv6, clearInterfaces, true},
        {"IPv6 half ::/1", clearIPv4, clearIPv6 + "::/1 fe80::1 UGSc en0\n", clearInterfaces, true},
        {"IPv6 half 8000::/1", clearIPv4, clearIPv6 + "8000::/1 fe80::1 UGSc en0\n", clearInterfaces, true},
        {"two-token row is a title", clearIPv4 + "0/1 utun3\n", clearIPv6, clearInterfaces, false},
        {"three-token row is skipped", clearIPv4 + "128/1 10.8.0.1 utun3\n", clearIPv6, clearInterfaces, false},
        {"default through utun", header + "default 10.0.0.1 UGSc utun4\n", clearIPv6, clearInterfaces, true},
        {"default through ppp", header + "default 10.0.0.1 UGSc ppp0\n", clearIPv6, clearInterfaces, true},
        {"default through ipsec", clearIPv4, header + "default fe80::1 UGSc ipsec0\n", clearInterfaces, true},
        {"utun in a non-default row", clearIPv4 + "10.8/16 10.8.0.1 UGSc utun3\n", clearIPv6, clearInterfaces,
         false},
        {"prefix compared case-sensitively", clearIPv4 + "DEFAULT 10.0.0.1 UGSc utun4\n", clearIPv6, clearInterfaces,
         false},
        {"IPv4 table without Netif", "netstat: sysctl: Operation not permitted\nDestination\n", clearIPv6,
         clearInterfaces, true},
        {"IPv6 table without Destination", clearIPv4, "Netif\n", clearInterfaces, true},
        {"empty tables", "", "", clearInterfaces, true},
        {"TUN IPv4 range in use", clearIPv4, clearIPv6, clearInterfaces + "\tinet 198.18.240.5 netmask 0xff\n", true},
        {"TUN IPv6 range in upper case", clearIPv4, clearIPv6,
         clearInterfaces + "\tinet6 FD6E:7E76:656E::9 prefixlen 64\n", true},
        {"neighbouring range is free", clearIPv4, clearIPv6, clearInterfaces + "\tinet 198.18.241.5 netmask 0xff\n",
         false},
        {"tab-separated row", clearIPv4 + "0/1\t10.8.0.1\tUGSc\tutun3\n", clearIPv6, clearInterfaces, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(conflicts(c.ipv4, c.ipv6, c.interfaces), c.conflict) << c.name;
    }
}

TEST(RoutingPreflightInterface, RecognisesTheRunningTun) {
    struct Case {
        const char* name;
        std::string ipv4;
        std::string ipv6;
        std::string interfaces;
        bool up;
    };
    // The last utun5 in the TUN IPv6 table, on the 8000::/1 row, becomes utun6, so one of the four
    // routes leaves through another tunnel.
    std::string mixed = tunIPv6;
    mixed.replace(mixed.rfind("utun5"), 5, "utun6");
    // Up means each of the four half routes appears exactly once and all name the same utun. The
    // utun may sit anywhere in its row, even in a two-token row. The listing must also hold both
    // TUN addresses, the IPv6 one in any case, though not necessarily under the utun's own block.
    const Case cases[] = {
        {"all four routes through utun5", tunIPv4, tunIPv6, tunInterfaces, true},
        {"long IPv4 forms", clearIPv4 + "0.0.0.0/1 x UGSc utun5\n128.0.0.0/1 x UGSc utun5\n", tunIPv6, tunInterfaces,
         true},
        {"interface token anywhere in the row", clearIPv4 + "0/1 utun5\n128/1 x y z utun5\n", tunIPv6, tunInterfaces,
         true},
        {"one route through another utun", tunIPv4, mixed, tunInterfaces, false},
        {"a prefix in two rows", tunIPv4 + "0.0.0.0/1 x UGSc utun5\n", tunIPv6, tunInterfaces, false},
        {"a prefix missing", tunIPv4, clearIPv6 + "::/1 x UGSc utun5\n", tunInterfaces, false},
        {"route not through a utun", clearIPv4 + "0/1 x UGSc en0\n128/1 x UGSc utun5\n", tunIPv6, tunInterfaces,
         false},
        {"IPv6 address missing", tunIPv4, tunIPv6, clearInterfaces + "\tinet 198.18.240.1 --> 198.18.240.2\n", false},
        {"IPv4 address missing", tunIPv4, tunIPv6, clearInterfaces + "\tinet6 fd6e:7e76:656e::1 prefixlen 126\n",
         false},
        {"IPv6 address in upper case", tunIPv4, tunIPv6,
         clearInterfaces + "\tinet 198.18.240.1\n\tinet6 FD6E:7E76:656E::1 prefixlen 126\n", true},
        {"nothing at all", "", "", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RoutingPreflight::hasRoutingInterface({c.ipv4, c.ipv6, c.interfaces}), c.up) << c.name;
    }
}

// Stand-in tools written as small shell scripts in a temporary directory.
class RoutingPreflightTools : public ::testing::Test {
protected:
    std::string tool(std::string_view name, std::string_view body) const {
        return dir.write(name, "#!/bin/sh\n" + std::string(body) + "\n", 0755).string();
    }

    // Returns the kind of the SystemRoutingException that run throws. If run returns instead, the
    // test fails and application is returned, which no caller expects.
    static SystemRoutingError runFailure(const std::string& executable, const std::vector<std::string>& arguments) {
        try {
            RoutingPreflight::run(executable, arguments);
        } catch (const SystemRoutingException& error) {
            return error.error();
        }
        ADD_FAILURE() << executable << " did not fail";
        return SystemRoutingError::application;
    }

    // The children of this process, zombies included, read without reaping
    // any of them.
    static std::set<pid_t> children() {
        std::set<pid_t> found;
        // Each thread's procfs children file lists the child PIDs it started, so the set covers
        // children of every thread.
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream in(task.path() / "children");
            pid_t pid = 0;
            while (in >> pid) {
                found.insert(pid);
            }
        }
        return found;
    }

    // Every child the preflight started has been reaped: no child is left
    // that was not there when the test began.
    void expectNoChildLeft() const {
        for (const pid_t child : children()) {
            EXPECT_TRUE(childrenBefore.count(child)) << "child " << child << " left behind";
        }
    }

    test::TempDir dir;
    // Taken when the fixture is built, before any tool runs, so processes that already existed are
    // not blamed on the preflight.
    const std::set<pid_t> childrenBefore = children();
};

TEST_F(RoutingPreflightTools, SnapshotRunsEachToolWithItsArguments) {
    // echo ends with a newline and printf does not, so the expected texts show that output is kept
    // as written and that netstat ran first with '-rn -f inet', then with '-rn -f inet6'.
    const std::string netstat = tool("netstat", R"(echo "netstat $*")");
    const std::string ifconfig = tool("ifconfig", R"(printf 'ifconfig %s' "$*")");
    const RoutingPreflight preflight(netstat, ifconfig);
    EXPECT_EQ(preflight.snapshot(),
              (RoutingPreflight::Snapshot{"netstat -rn -f inet\n", "netstat -rn -f inet6\n", "ifconfig -a"}));
    expectNoChildLeft();
}

TEST_F(RoutingPreflightTools, ChildGetsFixedEnvironmentAndNoInheritedDescriptor) {
    {
        const test::ScopedVariable leaked("TALVO_PREFLIGHT_LEAK", "1");
        // env with no arguments prints its whole environment, so the variable set in this process
        // must not appear, and PATH and LANG=C must be all there is.
        EXPECT_EQ(RoutingPreflight::run("/usr/bin/env", {}), "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLANG=C\n");
    }

    // A descriptor left open across exec on purpose (as the routing lease is)
    // still does not reach the tool.
    const int inherited = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 0);
    // Opened without O_CLOEXEC, the descriptor would survive exec. The shell lists its own
    // descriptors through $$, and only the three standard ones may show.
    const std::string listing = RoutingPreflight::run("/bin/sh", {"-c", "ls /proc/$$/fd"});
    ::close(inherited);
    EXPECT_EQ(listing, "0\n1\n2\n");
}

TEST_F(RoutingPreflightTools, OutputIsReturnedUnchangedUpToTheCap) {
    // Exactly 262144 bytes, the cap, comes back whole.
    const std::string exact = tool("exact", "head -c 262144 /dev/zero | tr '\\0' 'a'; printf ''");
    EXPECT_EQ(RoutingPreflight::run(exact, {}), std::string(262144, 'a'));
    // Leading and trailing spaces and blank lines survive, so nothing is trimmed.
    const std::string spaced = tool("spaced", "printf '  text \\n\\n'");
    EXPECT_EQ(RoutingPreflight::run(spaced, {}), "  text \n\n");
    expectNoChildLeft();
}

TEST_F(RoutingPreflightTools, MisbehavingToolsMakeItUnavailable) {
    struct Case {
        const char* name;
        const char* body;
    };
    // Each row must end as unavailable, not as a hang or a platform error. The rows are output
    // past the cap (262145 bytes, or endless and cut off), a failing exit after plausible table
    // text, death by a signal, and bytes that are not valid UTF-8, including an overlong form.
    const Case cases[] = {
        {"one byte over the cap", "head -c 262145 /dev/zero | tr '\\0' 'a'"},
        {"endless output", "exec yes"},
        {"non-zero exit", "echo Destination Netif; exit 1"},
        {"killed by a signal", "kill -9 $$"},
        {"invalid UTF-8", "printf 'Destination Netif \\377\\n'"},
        {"overlong UTF-8", "printf '\\300\\257'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runFailure(tool("misbehaving", c.body), {}), SystemRoutingError::unavailable) << c.name;
        // Checked per row, so each tool that failed or was killed must already be reaped when run
        // returns.
        expectNoChildLeft();
    }
}

TEST_F(RoutingPreflightTools, SlowToolIsStoppedAtTheDeadline) {
    struct Case {
        const char* name;
        const char* body;
    };
    // Three ways to outlast the deadline: silence, closing stdout so output ends early while the
    // process lives on, and ignoring SIGTERM. Waiting only for end of output, or sending only
    // TERM, would not end all three.
    const Case cases[] = {
        {"silent and slow", "exec sleep 30"},
        {"closes its output but keeps running", "exec >&-; exec sleep 30"},
        {"ignores terminate", "trap '' TERM; while :; do sleep 1; done"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(runFailure(tool("slow", c.body), {}), SystemRoutingError::unavailable) << c.name;
        // A duration of at least 2.9 s shows run did not give up early. Under 20 s shows the tool
        // was stopped long before its 30 s sleep ran out.
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(2900)) << c.name;
        EXPECT_LT(took, std::chrono::seconds(20)) << c.name;
        expectNoChildLeft();
    }
}

TEST_F(RoutingPreflightTools, MissingToolIsAPlatformError) {
    // A tool that cannot be started throws std::system_error, not a SystemRoutingException, so a
    // missing binary is told apart from a misbehaving one. A file with mode 0644 fails the same
    // way.
    EXPECT_THROW(RoutingPreflight::run((dir / "absent").string(), {}), std::system_error);
    const RoutingPreflight preflight((dir / "absent").string(), (dir / "absent").string());
    EXPECT_THROW(preflight.snapshot(), std::system_error);
    const std::string notExecutable = dir.write("plain", "#!/bin/sh\necho\n", 0644).string();
    EXPECT_THROW(RoutingPreflight::run(notExecutable, {}), std::system_error);
    expectNoChildLeft();
}

TEST_F(RoutingPreflightTools, FirstFailingToolEndsTheSnapshot) {
    // ifconfig would create this file, so its absence shows the snapshot stopped after the failing
    // netstat.
    const std::string marker = (dir / "ifconfig-ran").string();
    const std::string netstat = tool("netstat", "exit 3");
    const std::string ifconfig = tool("ifconfig", "touch '" + marker + "'");
    const RoutingPreflight preflight(netstat, ifconfig);
    // Exit status 3 makes the first netstat call throw, and snapshot passes the exception on.
    EXPECT_THROW(preflight.snapshot(), SystemRoutingException);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace talvo
