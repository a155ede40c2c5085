#include <gtest/gtest.h>

#include "standins/launchd/ServiceManagerDaemon.hpp"

namespace talvo::standin {
namespace {

using Json = nlohmann::json;

// 501 plays the recorded owner and 502 any other user; the rows use uid 0 for root.
constexpr uid_t owner = 501;
constexpr uid_t stranger = 502;

// The name is left out when null, so a service request without its list can be checked.
Json service(const char* action, const char* kind, const char* name = nullptr) {
    Json request = {{"op", "service"}, {"action", action}, {"kind", kind}};
    if (name)
        request["name"] = name;
    return request;
}

// peer is the sender's uid, owner is std::nullopt when no owner is recorded, and refusedWith is
// the expected refusal code, or std::nullopt when the request must pass.
struct AuthorisationCase {
    const char* what;
    uid_t peer;
    std::optional<uid_t> owner;
    Json request;
    std::optional<int> refusedWith;
};

// In this table code 1 refuses operations kept to root or to the sender's own account, 4 refuses a
// service change by the wrong user or for a label outside the system's own, and 22 refuses a
// malformed or unknown request.
TEST(AuthorisationTest, JudgesEachRequestByItsSender) {
    const AuthorisationCase cases[] = {
        {"anyone prints", stranger, owner, {{"op", "print"}, {"target", "system/x"}}, std::nullopt},
        {"anyone reads a legacy status", stranger, owner, {{"op", "legacyStatus"}, {"path", "/x"}}, std::nullopt},
        {"anyone asks for the console user", stranger, std::nullopt, {{"op", "consoleUser"}}, std::nullopt},
        {"root loads a job", 0, owner, {{"op", "bootstrap"}}, std::nullopt},
        {"the owner may not load a job", owner, owner, {{"op", "bootstrap"}}, 1},
        {"the owner may not restart a job", owner, owner, {{"op", "kickstart"}}, 1},
        {"the owner may not unload a job", owner, owner, {{"op", "bootout"}}, 1},
        {"the owner may not approve", owner, owner, {{"op", "approve"}}, 1},
        {"anyone brings up the prompt", stranger, owner, {{"op", "administrator"}, {"action", "start"}}, std::nullopt},
        {"only the five actions", owner, owner, {{"op", "administrator"}, {"action", "id"}}, 22},
        {"anyone reads a status", stranger, owner, service("status", "daemon", "com.talvo.ip.routing.data.plist"),
         std::nullopt},
        {"the owner registers a daemon", owner, owner, service("register", "daemon", "com.talvo.ip.routing.data.plist"),
         std::nullopt},
        {"root registers a daemon", 0, std::nullopt, service("register", "daemon", "com.talvo.ip.connection.plist"),
         std::nullopt},
        {"another user may not", stranger, owner, service("unregister", "daemon", "com.talvo.ip.routing.data.plist"),
         4},
        {"no owner record, no user may", owner, std::nullopt,
         service("register", "daemon", "com.talvo.ip.routing.control.plist"), 4},
        {"only the system's own daemons", owner, owner, service("register", "daemon", "com.example.evil.plist"), 4},
        {"a user's own agent", stranger, owner, service("register", "agent", "com.talvo.ip.agent.plist"), std::nullopt},
        {"only the system's agent", stranger, owner, service("register", "agent", "com.example.agent.plist"), 4},
        {"a user's own login item", stranger, owner, service("register", "mainApp"), std::nullopt},
        {"anyone opens the Login Items settings", stranger, owner, {{"op", "openLoginItems"}}, std::nullopt},
        {"anyone counts their own openings", stranger, owner, {{"op", "loginItemsOpenings"}}, std::nullopt},
        {"root counts a user's openings", 0, owner, {{"op", "loginItemsOpenings"}, {"uid", owner}}, std::nullopt},
        {"nobody else counts another's", stranger, owner, {{"op", "loginItemsOpenings"}, {"uid", owner}}, 1},
        {"nobody else opens for another", stranger, owner, {{"op", "openLoginItems"}, {"uid", owner}}, 1},
        {"nobody else hands settings over for another", stranger, owner,
         {{"op", "openSettings"}, {"target", "x"}, {"uid", owner}}, 1},
        {"a service request names its list", owner, owner, service("register", "daemon"), 22},
        {"unknown kind", owner, owner, service("register", "system", "x.plist"), 22},
        {"unknown request", 0, owner, {{"op", "shutdown"}}, 22},
        {"no op", 0, owner, {{"action", "start"}}, 22},
    };
    for (const auto& c : cases) {
        // The Peer's second value is a fixed 1234 in every row, so only the uid varies between
        // cases.
        auto refusal = authorise(Peer{c.peer, 1234}, c.owner, c.request);
        // Only the refusal's code is compared, so its message can change without failing the test.
        EXPECT_EQ(refusal ? std::optional<int>(refusal->code) : std::nullopt, c.refusedWith) << c.what;
    }
}

TEST(AuthorisationTest, TargetsNameADomainAndALabel) {
    auto system = parseTarget("system/com.talvo.ip.connection");
    ASSERT_TRUE(system);
    EXPECT_EQ(system->domain, "system");
    EXPECT_EQ(system->label, "com.talvo.ip.connection");
    // The gui domain keeps its uid: "gui/501/com.talvo.ip.agent" gives domain "gui/501" and leaves
    // the rest as the label.
    auto gui = parseTarget("gui/501/com.talvo.ip.agent");
    ASSERT_TRUE(gui);
    EXPECT_EQ(gui->domain, "gui/501");
    // Refused in turn: no domain, an empty label, the user domain, a uid with a leading zero, a
    // uid that is not a number, and the empty string.
    for (const char* bad : {"com.talvo.ip.connection", "system/", "user/501/x", "gui/0501/x", "gui/x/y", ""})
        EXPECT_FALSE(parseTarget(bad)) << bad;
}

}  // namespace
}  // namespace talvo::standin
