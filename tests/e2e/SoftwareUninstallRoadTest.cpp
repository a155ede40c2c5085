// After a first installation: the software connection, the software
// choices, the browser profile and the uninstall, run by the runtime as the
// owner user through the sandbox's real daemon, network preferences and
// profiles tool.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "TalvoMac/routing/BrowserProfile.hpp"
#include "TalvoMac/routing/SoftwareProxy.hpp"
#include "TalvoMac/runtime/MacRuntime.hpp"
#include "core/SoftwareRules.hpp"
#include "platform/SystemProxySettings.hpp"
#include "tests/e2e/OwnerActions.hpp"
#include "tests/e2e/RoadFixture.hpp"

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;

// Rule file and browser profile paths inside the owner's private directory, where the runtime
// writes them.
const std::string rulesPath = std::string(privateDirectory) + "/" + std::string(SoftwareRules::filename);
const std::string profilePath = std::string(privateDirectory) + "/" + std::string(BrowserProfile::profileFile);
const std::string finishUninstall = "先继续完成卸载连接设置。";

// Every private file with its contents.
std::map<std::string, std::string> privateFiles() {
    std::map<std::string, std::string> state;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::path(privateDirectory), error)) {
        state[entry.path().filename().string()] = test::readFile(entry.path());
    }
    return state;
}

nlohmann::json receipt() {
    // A missing receipt parses as JSON null.
    return nlohmann::json::parse(privateFile("receipt.json").value_or("null"));
}

// The proxy in force on each interface: "host:port" of HTTPS.
std::map<std::string, std::string> proxiesInForce() {
    std::map<std::string, std::string> proxies;
    const auto settings = StoredSystemProxySettings().current();
    if (!settings || !settings->find("__SCOPED__")) {
        // With no settings or no scoped section the map is empty, which counts as no proxy in
        // force anywhere.
        return proxies;
    }
    for (const auto& [interface, proxy] : *settings->find("__SCOPED__")->dictionary()) {
        const PropertyList* host = proxy.find("HTTPSProxy");
        const PropertyList* port = proxy.find("HTTPSPort");
        proxies[interface] = (host && host->string() ? *host->string() : "") + ":" +
                             (port && port->integer() ? std::to_string(*port->integer()) : "");
    }
    return proxies;
}

class SoftwareUninstallRoadTest : public RoadTest {
protected:
    void TearDown() override {
        if (::geteuid() == 0 && !IsSkipped()) {
            if (installedProfile) {
                // Removes a profile that is still installed after a failed test, so the next test
                // starts without it.
                run("/usr/bin/profiles remove -identifier " + shellQuote(*installedProfile));
            }
            asOwner([](const PrivateFiles& files) { SoftwareProxy().disable(files); });
        }
        RoadTest::TearDown();
    }

    std::string softwareConfiguration() const {
        // The expected software-form configuration: the access code for the first node and user,
        // rendered with the flag set and pointing at the rules file.
        return textOf(AccessCode::resolve(first.node, first.user).configurationData(true, rulesPath));
    }

    void installProfile() {
        // Recorded before installing, so TearDown can remove the profile even if the install
        // assertion fails.
        installedProfile = *PropertyList::readFile(profilePath).find("PayloadIdentifier")->string();
        ASSERT_EQ(run("/usr/bin/profiles install -path " + shellQuote(profilePath)).status, 0);
    }

    void removeProfile() {
        ASSERT_EQ(run("/usr/bin/profiles remove -identifier " + shellQuote(*installedProfile)).status, 0);
        // Cleared so TearDown does not try to remove it a second time.
        installedProfile.reset();
    }

    std::optional<std::string> installedProfile;
};

TEST_F(SoftwareUninstallRoadTest, SoftwareChoicesBrowserProfileAndUninstall) {
    ASSERT_EQ(driver("install", first).value("outcome", ""), "done");
    // The plain core listens on 7890; the software form's core is expected on 7891 as a different
    // process.
    const pid_t plainCore = waitForListener(7890, 10);

    // Switching the software connection on restarts the daemon on the
    // software-choices form.
    auto result = driver("enable-software");
    ASSERT_EQ(result.value("outcome", ""), "done") << result.dump();
    EXPECT_EQ(privateFile("config.json"), softwareConfiguration());
    EXPECT_EQ(activeItem(), textOf(StoredAccess{first.node, first.user, bytesOf(softwareConfiguration())}.encoded()));
    EXPECT_EQ(privateFile(std::string(SoftwareRules::filename)), textOf(SoftwareRules().data()));
    const pid_t softwareCore = waitForListener(7891, 10);
    EXPECT_NE(softwareCore, 0);
    EXPECT_NE(softwareCore, plainCore);
    // The new listener must be the process launchd reports for the connection job.
    EXPECT_EQ(softwareCore, printedPid(connectionTarget));
    EXPECT_EQ(proxiesInForce(),
              (std::map<std::string, std::string>{{"en0", "127.0.0.1:7891"}, {"en1", "127.0.0.1:7891"}}));
    EXPECT_TRUE(receipt().contains("routingFindings"));

    // Enabling again must change nothing: no transaction file is left and the core keeps its pid.
    result = driver("enable-software");
    EXPECT_EQ(result.value("outcome", ""), "done") << result.dump();
    EXPECT_EQ(privateFile("transaction.json"), std::nullopt);
    EXPECT_EQ(printedPid(connectionTarget), softwareCore);

    // A choice changes the rule file only.
    auto filesBefore = privateFiles();
    const auto proxiesBefore = proxiesInForce();
    result = driver("save-choice '/Applications/Notebook.app' dedicated");
    EXPECT_EQ(result.value("outcome", ""), "done") << result.dump();
    // Expected files are the earlier snapshot with only the rule file replaced; a dedicated choice
    // goes into the second list of SoftwareRules.
    filesBefore[std::string(SoftwareRules::filename)] =
        textOf(SoftwareRules({}, {"/Applications/Notebook.app"}).data());
    EXPECT_EQ(privateFiles(), filesBefore);
    EXPECT_EQ(printedPid(connectionTarget), softwareCore);
    EXPECT_EQ(proxiesInForce(), proxiesBefore);

    // The browser profile, then the user installs it.
    result = driver("prepare-browser");
    ASSERT_EQ(result.value("outcome", ""), "done") << result.dump();
    const std::string uuid = result.value("uuid", "");
    // The hash the driver reports must be the SHA-256 of the profile file it wrote.
    EXPECT_EQ(sha256Hex(privateFile(std::string(BrowserProfile::profileFile)).value_or("")),
              result.value("profileHash", ""));
    installProfile();
    // Checks the installed profile against the browser entry the runtime's receipt recorded.
    EXPECT_EQ(asOwner([](const PrivateFiles& files) {
                  const MacRuntime runtime(files, SystemProxyProbe(std::make_shared<StoredSystemProxySettings>()));
                  BrowserProfile(std::make_shared<FileAppPreferences>(FileAppPreferences::forCurrentUser()))
                      .verifyApplied(*runtime.readReceipt().value().browser, files);
              }),
              0);

    // Not while the profile is in force.
    filesBefore = privateFiles();
    // Refused while the profile is installed: the message names the profile's UUID, and no file or
    // the job plist changes.
    result = driver("uninstall");
    EXPECT_EQ(result.value("message", ""), "浏览器设置尚未恢复。请仅移除编号 " + uuid +
                                               " 的 Talvo IP 配置；若其他软件已改动设置，请联系服务方。后台尚未卸载。")
        << result.dump();
    EXPECT_EQ(privateFiles(), filesBefore);
    EXPECT_TRUE(fs::exists(connectionPlist));

    removeProfile();
    // The profile is removed and the software proxy is off before the uninstall can go through.
    ASSERT_EQ(asOwner([](const PrivateFiles& files) { SoftwareProxy().disable(files); }), 0);
    result = driver("uninstall");
    EXPECT_EQ(result.value("outcome", ""), "done") << result.dump();
    EXPECT_FALSE(fs::exists(connectionPlist));
    EXPECT_TRUE(waitForNoListener(7890, 10));
    EXPECT_EQ(activeItem(), "absent");
    // Only the receipt remains, marked as removed and not owning the service.
    EXPECT_EQ(privateFiles(), (std::map<std::string, std::string>{{"receipt.json", *privateFile("receipt.json")}}));
    const auto removed = receipt();
    EXPECT_EQ(removed.value("uninstalling", false), true);
    EXPECT_EQ(removed.value("componentsRemoved", false), true);
    EXPECT_EQ(removed.value("serviceOwned", true), false);
    EXPECT_FALSE(removed.contains("configurationHash"));
    EXPECT_FALSE(removed.contains("browser"));
    EXPECT_TRUE(removed.contains("routingFindings"));

    // A repeat changes nothing; something come back makes it refuse.
    const auto finalReceipt = privateFile("receipt.json");
    EXPECT_EQ(driver("uninstall").value("outcome", ""), "done");
    EXPECT_EQ(privateFile("receipt.json"), finalReceipt);
    // A config.json written after uninstall makes the state differ from the receipt, so a repeat
    // uninstall refuses instead of reporting done.
    ASSERT_EQ(asOwner([](const PrivateFiles& files) { files.write(bytesOf("{}"), "config.json"); }), 0);
    EXPECT_EQ(driver("uninstall").value("message", ""), "卸载后的组件状态已变化，请保留记录并联系服务方。");
}

TEST_F(SoftwareUninstallRoadTest, ACancelledUninstallBlocksTheSoftwareConnectionUntilItCompletes) {
    ASSERT_EQ(driver("install", first).value("outcome", ""), "done");
    const pid_t core = waitForListener(7890, 10);

    // The prompt is answered with cancel: uninstall stops, but the receipt already marks it as
    // uninstalling while the job, config and item stay as installed.
    writeSetting("prompt-answer", "cancel");
    auto result = driver("uninstall");
    EXPECT_EQ(result.value("lifecycle", ""), "cancelled") << result.dump();
    EXPECT_EQ(receipt().value("uninstalling", false), true);
    EXPECT_TRUE(fs::exists(connectionPlist));
    EXPECT_EQ(privateFile("config.json"), configurationOf(first));
    EXPECT_EQ(activeItem(), recordOf(first));
    EXPECT_EQ(printedPid(connectionTarget), core);

    writeSetting("prompt-answer", "allow");
    // The uninstalling mark blocks enabling the software connection: no transaction is started and
    // the config is untouched.
    result = driver("enable-software");
    EXPECT_EQ(result.value("message", ""), finishUninstall) << result.dump();
    EXPECT_EQ(privateFile("transaction.json"), std::nullopt);
    EXPECT_EQ(privateFile("config.json"), configurationOf(first));

    // With the prompt allowed again, the uninstall completes.
    result = driver("uninstall");
    EXPECT_EQ(result.value("outcome", ""), "done") << result.dump();
    EXPECT_FALSE(fs::exists(connectionPlist));
    EXPECT_EQ(receipt().value("componentsRemoved", false), true);
}

TEST_F(SoftwareUninstallRoadTest, AnItemWithoutReceiptIsNoRepeatedUninstall) {
    ASSERT_EQ(driver("install", first).value("outcome", ""), "done");
    const pid_t core = waitForListener(7890, 10);
    // Without a receipt the installed parts belong to nothing, so uninstall must refuse and leave
    // the core running.
    ASSERT_EQ(run("rm " + shellQuote(std::string(privateDirectory) + "/receipt.json")).status, 0);

    const auto result = driver("uninstall");
    EXPECT_EQ(result.value("message", ""), "有未归属组件，不能当作重复卸载成功。") << result.dump();
    EXPECT_TRUE(fs::exists(connectionPlist));
    EXPECT_EQ(printedPid(connectionTarget), core);
}

}  // namespace
}  // namespace talvo::e2e
