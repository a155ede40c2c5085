/*
 * Table-driven checks that SystemProxyProbe reports the enabled proxy flags of the settings
 * dictionary, global and per-interface, in a fixed order and each only once, followed by non-blank
 * proxy environment variables sorted by their spelling. Each case gives a fake settings source and
 * an environment callback to a fresh probe and compares the markers it returns. Settings that
 * cannot be read, or that are no dictionary, yield one marker alone and hide the environment.
 */
#include "TalvoMac/routing/SystemProxyProbe.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeSystemProxySettings.hpp"

namespace talvo {
namespace {

using Dictionary = PropertyList::Dictionary;
using Markers = std::vector<std::string>;

// One case: settings for the fake source (nullopt stands for unreadable settings), the environment
// the probe is handed, and the markers expected in order.
struct ProbeCase {
    const char* name;
    std::optional<PropertyList> settings;
    SystemProxyProbe::Environment environment;
    Markers expected;
};

// The environment lambda captures the case by reference, which holds only because the probe lives
// and is queried within this call.
std::vector<std::string> probe(const ProbeCase& probeCase) {
    const auto settings = std::make_shared<test::FakeSystemProxySettings>(probeCase.settings);
    const SystemProxyProbe probe(settings, [&] { return probeCase.environment; });
    return probe.activeProxies();
}

// Across the cases: a flag counts when it is a nonzero number (the scoped HTTPEnable of -1 counts,
// 0 does not), while strings, bytes and false count for nothing. Only the *_proxy variables of any
// case are kept, so NO_PROXY and HTTP_PROXY_EXTRA drop out. Sorting is by bytes, so "HTTPS_PROXY"
// < "Http_Proxy" < "http_proxy". Values of tabs, newlines or an ideographic space count as blank.
// One non-dictionary scoped member drops every scoped interface, and non-dictionary scoped
// settings leave the global flags standing.
TEST(SystemProxyProbe, ReportsEnabledFlagsInFixedOrderThenProxyVariablesSorted) {
    const ProbeCase cases[] = {
        {"nothing active", Dictionary{{"HTTPEnable", 0}, {"HTTPProxy", "127.0.0.1"}}, {{"PATH", "/bin"}}, {}},
        {"global and scoped flags, variables in any case",
         Dictionary{
             {"HTTPEnable", 1},
             {"__SCOPED__", Dictionary{{"en0", Dictionary{{"SOCKSEnable", 1}}}, {"en1", Dictionary{}}}},
         },
         {{"https_proxy", "http://127.0.0.1:8080"}, {"ALL_PROXY", "  \t\n"}, {"NO_PROXY", "localhost"}},
         {"HTTPEnable", "SOCKSEnable", "https_proxy"}},
        {"fixed order whatever the dictionary order, each flag once",
         Dictionary{
             {"ProxyAutoDiscoveryEnable", 1},
             {"ProxyAutoConfigEnable", 2.5},
             {"HTTPSEnable", true},
             {"__SCOPED__", Dictionary{{"en0", Dictionary{{"HTTPSEnable", 1}, {"HTTPEnable", -1}}}}},
         },
         {},
         {"HTTPEnable", "HTTPSEnable", "ProxyAutoConfigEnable", "ProxyAutoDiscoveryEnable"}},
        {"flags that are no numbers count for nothing",
         Dictionary{{"HTTPEnable", "1"}, {"HTTPSEnable", false}, {"SOCKSEnable", Bytes{1}}},
         {},
         {}},
        {"a scoped member that is no dictionary drops every scoped interface",
         Dictionary{{"__SCOPED__", Dictionary{{"en0", Dictionary{{"HTTPEnable", 1}}}, {"utun3", "broken"}}}},
         {},
         {}},
        {"scoped settings that are no dictionary",
         Dictionary{{"SOCKSEnable", 1}, {"__SCOPED__", PropertyList::Array{Dictionary{{"HTTPEnable", 1}}}}},
         {},
         {"SOCKSEnable"}},
        {"variables sorted by their spelling, blank values skipped",
         Dictionary{},
         {{"http_proxy", "x"}, {"HTTPS_PROXY", "y"}, {"Http_Proxy", "z"}, {"all_proxy", "\u3000"},
          {"HTTP_PROXY_EXTRA", "w"}},
         {"HTTPS_PROXY", "Http_Proxy", "http_proxy"}},
        {"unreadable settings hide the environment",
         std::nullopt,
         {{"HTTP_PROXY", "x"}},
         {"SYSTEM_PROXY_READ_UNAVAILABLE"}},
        {"settings that are no dictionary", PropertyList(1), {{"HTTP_PROXY", "x"}}, {"SYSTEM_PROXY_READ_UNAVAILABLE"}},
    };
    // SCOPED_TRACE tags any failure with the case name, since all cases share one test.
    for (const ProbeCase& probeCase : cases) {
        SCOPED_TRACE(probeCase.name);
        EXPECT_EQ(probe(probeCase), probeCase.expected);
    }
}

}  // namespace
}  // namespace talvo
