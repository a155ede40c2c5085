// The stand-in proxy core in the sandbox: it checks the documents the system
// writes, serves them, and leaves from the node's loopback address so the
// IP-echo service reports that address as the exit.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/AccessProfile.hpp"
#include "platform/IpEchoService.hpp"
#include "tests/e2e/SandboxSupport.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo::e2e {
namespace {

using namespace std::chrono_literals;

// The software choices rule set as the system writes it: one dedicated and
// one direct application.
const char* const softwareRules = R"({
  "rules" : [
    {
      "mode" : "and",
      "rules" : [
        {
          "mode" : "or",
          "rules" : [
            {
              "domain_suffix" : [ "chatgpt.com", "openai.com", "oaistatic.com", "oaiusercontent.com", "anthropic.com", "claude.ai" ]
            },
            {
              "process_path_regex" : [ "^\/Applications\/Foo Bar \\(Beta\\)\\.app\/Contents\/" ]
            }
          ],
          "type" : "logical"
        },
        {
          "invert" : true,
          "process_path_regex" : [ "^\/Applications\/Local\\.app\/Contents\/" ]
        }
      ],
      "type" : "logical"
    }
  ],
  "version" : 3
})";

// Starts the core on a configuration file and ends it with the test.
class RunningCore {
public:
    // The child sends stderr to a log truncated on each start, so the file read at the end of the
    // serving test holds only this core's output. 127 marks a failed exec; a failed fork leaves
    // `pid_` at -1.
    explicit RunningCore(const std::string& configuration) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int log = ::open("/tmp/core-test.log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, 2);
            ::execl(TALVO_E2E_CORE, "sing-box", "run", "-c", configuration.c_str(), nullptr);
            ::_exit(127);
        }
    }
    // Stopping in the destructor means a failed assertion never leaves a core holding port 7890
    // for the next test.
    ~RunningCore() { stop(); }
    pid_t pid() const { return pid_; }
    // Terminates the core; true when it ended within two seconds.
    bool stop() {
        // `pid_` is -1 after a failed fork and 0 after a stop, so a second stop, or the destructor
        // after an explicit stop, does nothing.
        if (pid_ <= 0)
            return true;
        ::kill(pid_, SIGTERM);
        // 40 polls of 50 ms make the two seconds.
        for (int i = 0; i < 40; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
        return false;
    }

private:
    pid_t pid_ = -1;
};

class ProxyCoreTest : public SandboxTest {
protected:
    // Each test gets its own directory. Writing an existing name replaces the file, which lets the
    // later checks swap the rule set behind an unchanged configuration.
    test::TempDir directory;
    std::string write(const std::string& name, const std::string& text) {
        return directory.write(name, text, 0644).string();
    }
};

TEST_F(ProxyCoreTest, ChecksWrittenDocumentsAndRefusesChangedOnes) {
    // Every call rewrites check.json, and `2>&1` puts the core's error text into the output, where
    // the secret check looks for the password string.
    auto check = [&](const std::string& text) {
        return run(std::string(TALVO_E2E_CORE) + " check -c " + shellQuote(write("check.json", text)) + " 2>&1");
    };
    const std::string rules = write("software-rules.json", softwareRules);
    // The three documents use the false and true flag, and the last one also refers to the rules
    // file written just before.
    const std::string variants[] = {
        textOf(sandboxProfile().configurationData(false, std::nullopt)),
        textOf(sandboxProfile().configurationData(true, std::nullopt)),
        textOf(sandboxProfile().configurationData(true, rules)),
    };
    for (const auto& variant : variants)
        EXPECT_EQ(check(variant).status, 0) << variant;

    using Json = nlohmann::json;
    // Each change is applied to a fresh copy of the third document, so exactly one thing differs
    // per refusal.
    const Json choices = Json::parse(variants[2]);
    struct Change {
        const char* what;
        std::function<void(Json&)> apply;
    };
    const Change changes[] = {
        {"inbound type", [](Json& d) { d["inbounds"][0]["type"] = "mixes"; }},
        {"port out of range", [](Json& d) { d["inbounds"][0]["listen_port"] = 70000; }},
        {"duplicate inbound tag", [](Json& d) { d["inbounds"][1]["tag"] = "talvo-local"; }},
        {"final names no outbound", [](Json& d) { d["route"]["final"] = "talvo-hy2-in"; }},
        {"rule names no inbound", [](Json& d) { d["route"]["rules"][0]["inbound"][0] = "elsewhere"; }},
        {"rule names no rule set", [](Json& d) { d["route"]["rules"][1]["rule_set"][0] = "other"; }},
        {"unknown key", [](Json& d) { d["route"]["sniff"] = true; }},
        {"port as text", [](Json& d) { d["outbounds"][0]["server_port"] = "8443"; }},
        {"certificate not PEM", [](Json& d) { d["outbounds"][0]["tls"]["certificate"] = "not a certificate"; }},
        {"missing rule-set file", [](Json& d) { d["route"]["rule_set"][0]["path"] = "/nonexistent/rules.json"; }},
    };
    for (const auto& change : changes) {
        Json changed = choices;
        change.apply(changed);
        auto refused = check(changed.dump(2));
        EXPECT_EQ(refused.status, 1) << change.what;
        // The refusal's text must not contain the string used as the password.
        EXPECT_EQ(refused.output.find("secret-password-Zq9"), std::string::npos) << change.what;
    }

    // A rule set whose expression does not compile, or of an unknown version.
    std::string badExpression = softwareRules;
    // In the text the expression reads `Local\\.app`, which is 11 characters (5 + 2 + 4).
    // "Local(.app" leaves a parenthesis unclosed, so the expression cannot compile.
    badExpression.replace(badExpression.find("Local\\\\.app"), 11, "Local(.app");
    write("software-rules.json", badExpression);
    // The configuration is unchanged; only the rule set file it points at is now refused.
    EXPECT_EQ(check(variants[2]).status, 1);
    std::string version = softwareRules;
    // `"version" : 3` is 13 characters (9 + 3 + 1), replaced whole by the same text with version
    // 9.
    version.replace(version.find("\"version\" : 3"), 13, "\"version\" : 9");
    write("software-rules.json", version);
    EXPECT_EQ(check(variants[2]).status, 1);
}

TEST_F(ProxyCoreTest, ServesHttpConnectAbsoluteFormAndSocksFromTheNodeAddress) {
    RunningCore core(write("config.json", textOf(sandboxProfile().configurationData(false, std::nullopt))));
    ASSERT_NE(waitForListener(7890, 5), 0);
    const std::string host(ipEcho::host);
    struct Case {
        const char* proxy;
        std::string url;
    };
    // The cases cover HTTP CONNECT for an https URL, an absolute-form http request, SOCKS with the
    // proxy resolving the name (socks5h) and SOCKS with curl resolving it. `--noproxy ''`
    // overrides any NO_PROXY setting in the environment.
    const Case cases[] = {
        {"http://127.0.0.1:7890", std::string(ipEcho::httpsAddress)},
        {"http://127.0.0.1:7890", "http://" + host + "/"},
        {"socks5h://127.0.0.1:7890", "http://" + host + "/"},
        {"socks5://127.0.0.1:7890", std::string(ipEcho::httpsAddress)},
    };
    for (const auto& c : cases) {
        auto fetched = run("curl -q -4 --silent --fail --max-time 5 --proxy " + std::string(c.proxy) +
                           " --noproxy '' " + shellQuote(c.url));
        EXPECT_EQ(fetched.status, 0) << c.proxy << " " << c.url;
        EXPECT_EQ(fetched.output, "127.0.0.2") << c.proxy << " " << c.url;
    }
    // Without the core, the echo service sees the caller itself.
    EXPECT_EQ(run("curl -q -4 --silent --noproxy '*' " + shellQuote(std::string(ipEcho::httpsAddress))).output,
              "127.0.0.1");
    // The core must end on SIGTERM and free the port within one second.
    EXPECT_TRUE(core.stop());
    EXPECT_TRUE(waitForNoListener(7890, 1));
    // The core's stderr log must not contain the password either.
    EXPECT_EQ(test::readFile("/tmp/core-test.log").find("secret-password-Zq9"), std::string::npos);
}

TEST_F(ProxyCoreTest, RoutingCoreBringsUpItsInterfaceWhileItRuns) {
    // The two /1 routes per family together cover every address without replacing the default
    // route.
    const char* routing = R"({
  "inbounds" : [ { "address" : [ "198.18.240.1\/30", "fd6e:7e76:656e::1\/126" ], "auto_route" : true,
      "mtu" : 1400, "route_address" : [ "0.0.0.0\/1", "128.0.0.0\/1", "::\/1", "8000::\/1" ],
      "stack" : "system", "strict_route" : false, "tag" : "talvo-application-routing", "type" : "tun" } ],
  "log" : { "disabled" : true },
  "outbounds" : [ { "network" : "tcp", "server" : "127.0.0.1", "server_port" : 7890, "tag" : "existing-connection",
      "type" : "socks", "version" : "5" }, { "tag" : "local-network", "type" : "direct" } ],
  "route" : { "auto_detect_interface" : true, "final" : "local-network", "rules" : [
      { "action" : "route", "ip_is_private" : true, "outbound" : "local-network" },
      { "action" : "reject", "network" : "udp", "user_id" : [ 501 ] },
      { "action" : "route", "network" : "tcp", "outbound" : "existing-connection", "user_id" : [ 501 ] } ] }
})";
    const std::string path = write("configuration.json", routing);
    // The core must accept the document before it is run.
    ASSERT_EQ(run(std::string(TALVO_E2E_CORE) + " check -c " + shellQuote(path)).status, 0);
    {
        RunningCore core(path);
        std::string routes;
        // The loop polls up to 100 × 50 ms, five seconds, until the routing table shows the utun
        // interface.
        for (int i = 0; i < 100 && routes.find("utun") == std::string::npos; ++i) {
            std::this_thread::sleep_for(50ms);
            routes = run("/usr/sbin/netstat -rn -f inet").output;
        }
        EXPECT_NE(routes.find("0/1"), std::string::npos) << routes;
        EXPECT_NE(routes.find("128/1"), std::string::npos) << routes;
        EXPECT_NE(run("/usr/sbin/netstat -rn -f inet6").output.find("8000::/1"), std::string::npos);
        auto interfaces = run("/sbin/ifconfig -a").output;
        EXPECT_NE(interfaces.find("inet 198.18.240.1 "), std::string::npos) << interfaces;
        EXPECT_NE(interfaces.find("inet6 fd6e:7e76:656e::1 prefixlen 126"), std::string::npos) << interfaces;
        // The core is stopped inside the block, so the checks after it see the state after exit.
        EXPECT_TRUE(core.stop());
    }
    // Once the core has ended, its interface and routes must be gone.
    EXPECT_EQ(run("/usr/sbin/netstat -rn -f inet").output.find("utun"), std::string::npos);
    EXPECT_EQ(run("/sbin/ifconfig -a").output.find("198.18.240.1"), std::string::npos);
}

}  // namespace
}  // namespace talvo::e2e
