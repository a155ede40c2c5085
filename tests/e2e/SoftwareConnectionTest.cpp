#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "TalvoMac/routing/SoftwareProxy.hpp"
#include "platform/NetworkPreferences.hpp"
#include "platform/SystemProxySettings.hpp"
#include "tests/e2e/OwnerActions.hpp"

namespace talvo::e2e {
namespace {

using Dictionary = PropertyList::Dictionary;

// The two service IDs in the store; the first case asserts the first has a Proxies configuration
// and the second has none.
constexpr const char* wifi = "8A1B2C3D-0000-4000-8000-00000000A1F1";
constexpr const char* ethernet = "8A1B2C3D-0000-4000-8000-0000000E7E01";

// Each service's Proxies configuration as the store holds it now.
std::map<std::string, std::optional<PropertyList>> storedProxies() {
    std::map<std::string, std::optional<PropertyList>> proxies;
    const auto session = FileNetworkPreferences().open("e2e");
    const auto services = session->services();
    // services() may be empty, which leaves the map empty; a service without an ID is keyed by "".
    for (std::size_t index = 0; services && index < services->size(); ++index) {
        // Holds nullopt for a service with no Proxies configuration, so "none" and "empty" stay
        // distinct when maps are compared.
        proxies[(*services)[index].id.value_or("")] = session->proxiesConfiguration(index);
    }
    return proxies;
}

class SoftwareConnectionTest : public SandboxTest {};

TEST_F(SoftwareConnectionTest, EnablingPointsBothServicesAtTheSoftwareInboundAndDisablingPutsThemBack) {
    const auto before = storedProxies();
    ASSERT_EQ(before.size(), 2u);
    ASSERT_TRUE(before.at(wifi));
    ASSERT_FALSE(before.at(ethernet));

    ASSERT_EQ(asOwner([](const PrivateFiles& files) { SoftwareProxy().enable(files); }), 0);
    const auto enabled = storedProxies();
    // The expected value comes from appliedSettings with the same second argument: applied to the
    // Wi-Fi service's former dictionary, and to an empty one for Ethernet, which had none.
    EXPECT_EQ(enabled.at(wifi), PropertyList(SoftwareProxy::appliedSettings(*before.at(wifi)->dictionary(), 2)));
    EXPECT_EQ(enabled.at(ethernet), PropertyList(SoftwareProxy::appliedSettings({}, 2)));
    for (const auto& [service, settings] : enabled) {
        SCOPED_TRACE(service);
        for (const char* prefix : {"HTTP", "HTTPS"}) {
            EXPECT_EQ(*settings->find(std::string(prefix) + "Proxy"), "127.0.0.1");
            EXPECT_EQ(*settings->find(std::string(prefix) + "Port"), 7891);
            EXPECT_EQ(*settings->find(std::string(prefix) + "Enable"), 1);
        }
    }
    // In effect for every program.
    const auto inEffect = StoredSystemProxySettings().current();
    ASSERT_TRUE(inEffect);
    EXPECT_EQ(*inEffect->find("HTTPSProxy"), "127.0.0.1");
    // The scoped section holds one entry per interface; en1 must carry the port too, not only the
    // top-level keys.
    EXPECT_EQ(*inEffect->find("__SCOPED__")->find("en1")->find("HTTPPort"), 7891);
    EXPECT_EQ(asOwner([](const PrivateFiles& files) {
                  if (!SoftwareProxy().isApplied(files)) {
                      throw std::runtime_error("not applied");
                  }
              }),
              0);

    ASSERT_EQ(asOwner([](const PrivateFiles& files) { SoftwareProxy().disable(files); }), 0);
    // Disabling must bring back the whole snapshot, including Ethernet's absent configuration.
    EXPECT_EQ(storedProxies(), before);
    EXPECT_EQ(*StoredSystemProxySettings().current()->find("__SCOPED__")->find("en0"), *before.at(wifi));
    // Disabling also deletes the backup that enable wrote.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(privateDirectory) / SoftwareProxyBackup::filename));
}

TEST_F(SoftwareConnectionTest, AUserWhoMayNotChangeNetworkSettingsChangesNothing) {
    const auto before = storedProxies();
    EXPECT_EQ(asUser(strangerUid,
                     [] {
                         try {
                             // The stranger's own scratch directory: only the lock is in question.
                             const std::filesystem::path root = "/tmp/talvo-e2e-stranger";
                             // A scratch directory the stranger can use, so a failure can only
                             // come from the network settings check.
                             SoftwareProxy().enable(PrivateFiles(root));
                             return 0;
                         } catch (const std::exception& error) {
                             // Maps the permission refusal to 2 and any other exception to 1, so a
                             // different failure cannot pass.
                             return std::string(error.what()) == "网络设置未获允许，原设置保留。" ? 2 : 1;
                         }
                     }),
              2);
    EXPECT_EQ(storedProxies(), before);
}

}  // namespace
}  // namespace talvo::e2e
