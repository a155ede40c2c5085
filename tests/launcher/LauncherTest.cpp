/*
 * Drives prepareLaunch through a FakeLauncherSystem that records identity calls, the umask, the
 * environment and the files it serves. Each run must end in either the Execution that starts the
 * core on the committed configuration or exactly one Refusal. The fixture builds a passing setup:
 * owner 501 with a home under /Users, a private support directory holding the configuration and a
 * receipt that carries its hash, and a bundle whose manifest carries the core's SHA-256. The table
 * tests copy that fake, break one thing, and expect a single refusal or the same Execution.
 */
#include "launcher/Launcher.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "core/Sha256.hpp"
#include "core/Text.hpp"
#include "tests/support/FakeLauncherSystem.hpp"

namespace talvo::launcher {

// This lets gtest print a Refusal by its name in failure messages, found through the launcher
// namespace.
void PrintTo(Refusal refusal, std::ostream* out) {
    *out << name(refusal);
}

namespace {

namespace fs = std::filesystem;

const fs::path support = "/Users/talvo/Library/Application Support/TalvoIP";
const fs::path configuration = support / "config.json";
const fs::path receipt = support / "receipt.json";
const fs::path contents = "/Applications/Talvo IP.app/Contents";
// The core and the manifest sit under Contents, which is the directory two levels above the
// executable the fixture sets.
const fs::path core = contents / "Helpers/sing-box";
const fs::path manifest = contents / "Resources/CoreManifest.plist";
const std::string configurationText = R"({"inbounds":[]})";
const std::string coreText = "the proxy core";

// Serializes the keys as an XML property list and returns its text, in the form the manifest file
// is read.
std::string manifestWith(PropertyList::Dictionary keys) {
    return textOf(PropertyList(std::move(keys)).serialize(PropertyListFormat::xml));
}

// Started by the service manager as root, with everything the desktop app
// committed in place for the owner 501.
class Launcher : public ::testing::Test {
protected:
    Launcher() {
        system.owner = 501;
        // Account 502 exists so that a test can run as a user who is not the recorded owner.
        system.accounts[501] = {"talvo", "/Users/talvo", 20};
        system.accounts[0] = {"root", "/var/root", 0};
        system.accounts[502] = {"other", "/Users/other", 20};
        system.directory(support);
        system.file(configuration, configurationText);
        // The receipt marks the service as owned and carries the configuration's hash, so the
        // untouched fixture launches.
        system.file(receipt, receiptWith(R"("serviceOwned":true)"));
        system.executable = contents / "MacOS/TalvoAgent";
        system.file(core, coreText);
        // The manifest carries a version and the hash of coreText; a later case shows that the
        // version may be left out.
        system.file(manifest, manifestWith({{"version", "1.13.18"}, {"binarySHA256", sha256Hex(coreText)}}));
    }

    // A receipt with the given members and the configuration's hash.
    static std::string receiptWith(const std::string& members) {
        // For example, receiptWith(R"("serviceOwned":true)") gives
        // {"schema":1,"configurationHash":"<hex>","serviceOwned":true}. A comma already follows
        // the hash, so the members must not be empty.
        return R"({"schema":1,"configurationHash":")" + sha256Hex(configurationText) + R"(",)" + members + "}";
    }

    std::variant<Execution, Refusal> launch() { return prepareLaunch(system); }

    // This turns a successful launch into nullopt, so tests can compare the refusal directly.
    std::optional<Refusal> refusal() {
        const auto outcome = launch();
        if (const auto* refused = std::get_if<Refusal>(&outcome)) {
            return *refused;
        }
        return std::nullopt;
    }

    // The program is the core's path, argv[0] repeats it, and "run -c" names the committed
    // configuration.
    const Execution expected{core, {core.string(), "run", "-c", configuration.string()}};
    test::FakeLauncherSystem system;
};

TEST_F(Launcher, AsRootBecomesTheOwnerAndRunsTheCoreOnTheCommittedConfiguration) {
    const auto outcome = launch();
    ASSERT_TRUE(std::holds_alternative<Execution>(outcome)) << name(std::get<Refusal>(outcome));
    EXPECT_EQ(std::get<Execution>(outcome), expected);
    // The umask 077 leaves anything the core creates without group or other bits; it is set on
    // this path and on the path that starts as the owner.
    EXPECT_EQ(system.mask, mode_t(077));
    // Groups are set before setuid, because a process that has given up root can no longer change
    // its groups. The environment then names the owner's home and user.
    EXPECT_EQ(system.identityCalls, (std::vector<std::string>{"initgroups talvo 20", "setgid 20", "setuid 501"}));
    EXPECT_EQ(system.uid, 501u);
    EXPECT_EQ(system.environment,
              (std::map<std::string, std::string>{{"HOME", "/Users/talvo"}, {"USER", "talvo"}, {"LOGNAME", "talvo"}}));
}

TEST_F(Launcher, AsTheOwnerItselfChangesNeitherIdentityNorEnvironment) {
    // When the process already runs as 501 with group 20, no identity call runs and no environment
    // variable is written.
    system.uid = system.euid = 501;
    system.gid = system.egid = 20;
    EXPECT_EQ(launch(), (std::variant<Execution, Refusal>(expected)));
    EXPECT_TRUE(system.identityCalls.empty());
    EXPECT_TRUE(system.environment.empty());
    EXPECT_EQ(system.mask, mode_t(077));
}

TEST_F(Launcher, RefusesToBecomeAnyoneButAProperOwner) {
    struct Case {
        const char* what;
        std::function<void(test::FakeLauncherSystem&)> change;
        Refusal refusal;
        bool identityTouched;
    };
    // The account problems end the launch before any identity call. The failing calls and the
    // check afterwards come after initgroups has run, so identityTouched tells the two groups
    // apart. The gid 0x80000000 is negative when read as a signed 32-bit value. The home must lie
    // strictly below /Users/.
    const Case cases[] = {
        {"no owner record", [](auto& s) { s.owner.reset(); }, Refusal::ownerRecord, false},
        {"no account", [](auto& s) { s.accounts.erase(501); }, Refusal::ownerAccount, false},
        {"account without a name", [](auto& s) { s.accounts[501].name.reset(); }, Refusal::ownerAccount, false},
        {"account without a home", [](auto& s) { s.accounts[501].home.reset(); }, Refusal::ownerAccount, false},
        {"negative group", [](auto& s) { s.accounts[501].gid = 0x80000000u; }, Refusal::ownerAccount, false},
        {"home outside /Users/", [](auto& s) { s.accounts[501].home = "/var/talvo"; }, Refusal::ownerHome, false},
        {"home is /Users itself", [](auto& s) { s.accounts[501].home = "/Users"; }, Refusal::ownerHome, false},
        {"initgroups fails", [](auto& s) { s.failInitgroups = true; }, Refusal::identityChange, true},
        {"setgid fails", [](auto& s) { s.failSetgid = true; }, Refusal::identityChange, true},
        {"setuid fails", [](auto& s) { s.failSetuid = true; }, Refusal::identityChange, true},
        {"IDs unchanged afterwards", [](auto& s) { s.idsStayUnchanged = true; }, Refusal::identityCheck, true},
    };
    for (const Case& c : cases) {
        // Each case copies the passing fixture, so only the change it makes can cause the refusal.
        test::FakeLauncherSystem fresh = system;
        c.change(fresh);
        const auto outcome = prepareLaunch(fresh);
        ASSERT_TRUE(std::holds_alternative<Refusal>(outcome)) << c.what;
        EXPECT_EQ(std::get<Refusal>(outcome), c.refusal) << c.what;
        EXPECT_EQ(!fresh.identityCalls.empty(), c.identityTouched) << c.what;
        // The environment stays empty even when identity calls ran, so it is written only after
        // the identity change has been confirmed.
        EXPECT_TRUE(fresh.environment.empty()) << c.what;
    }
}

TEST_F(Launcher, RunsOnlyAsTheRecordedUser) {
    // Started as 502, with owner 501 recorded, the launch is refused before any identity change is
    // tried.
    system.uid = system.euid = 502;
    EXPECT_EQ(refusal(), Refusal::currentUser);
    // The record is read again after the change, and must still name us.
    system.uid = system.euid = 501;
    system.owner.reset();
    EXPECT_EQ(refusal(), Refusal::currentUser);
    system.owner = 501;
    system.accounts[501].home.reset();
    EXPECT_EQ(refusal(), Refusal::currentUser);
    // Started as the owner, no home test applies: only the private files.
    system.accounts[501].home = "/Users/talvo";
    EXPECT_EQ(refusal(), std::nullopt);
    // There are no identity calls, because the process already is the owner.
    EXPECT_TRUE(system.identityCalls.empty());
}

TEST_F(Launcher, RefusesAnythingButWhatTheDesktopAppCommitted) {
    const std::string hash = sha256Hex(coreText);
    struct Case {
        const char* what;
        std::function<void(test::FakeLauncherSystem&)> change;
        std::optional<Refusal> refusal;
    };
    // These cases fix the rules. The configuration and the receipt must be the owner's private
    // files. The receipt must be a JSON object with serviceOwned true or 1; "true", 2 or a missing
    // member are refused. An uninstalling value of true or 1 refuses, while 0, text and null do
    // not. Hashes are compared as exact lowercase hex.
    const Case cases[] = {
        {"no configuration", [](auto& s) { s.items.erase(configuration); }, Refusal::configurationMissing},
        {"loose private directory", [](auto& s) { s.directory(support, false); }, Refusal::privateDirectory},
        {"configuration that is a link", [](auto& s) { s.file(configuration, configurationText, false); },
         Refusal::privateConfiguration},
        {"configuration that is a directory", [](auto& s) { s.directory(configuration); },
         Refusal::privateConfiguration},
        {"own path unknown", [](auto& s) { s.executable.reset(); }, Refusal::executablePath},
        {"no manifest", [](auto& s) { s.items.erase(manifest); }, Refusal::manifest},
        {"manifest not a property list", [](auto& s) { s.file(manifest, "text"); }, Refusal::manifest},
        {"manifest hash as data",
         [&](auto& s) {
             // The right hash stored as data instead of a string makes the manifest unusable, not
             // the checksum wrong.
             s.file(manifest, manifestWith({{"binarySHA256", bytesOf(hash)}}));
         },
         Refusal::manifest},
        {"manifest without a version",
         [&](auto& s) {
             // A manifest without a version still launches when its hash matches.
             s.file(manifest, manifestWith({{"binarySHA256", hash}}));
         },
         std::nullopt},
        {"manifest hash in upper case",
         [&](auto& s) {
             // Uppercase hex never equals the lowercase digest, so the comparison is exact text
             // and this counts as a checksum mismatch.
             s.file(manifest, manifestWith({{"binarySHA256", asciiUppercase(hash)}}));
         },
         Refusal::coreChecksum},
        {"core changed by one byte", [](auto& s) { s.file(core, "the proxy corf"); }, Refusal::coreChecksum},
        {"no core", [](auto& s) { s.items.erase(core); }, Refusal::coreChecksum},
        {"receipt of another user", [](auto& s) { s.file(receipt, receiptWith(R"("serviceOwned":true)"), false); },
         Refusal::receipt},
        {"no receipt", [](auto& s) { s.items.erase(receipt); }, Refusal::receipt},
        {"receipt not JSON", [](auto& s) { s.file(receipt, "{"); }, Refusal::receipt},
        {"receipt a JSON list", [](auto& s) { s.file(receipt, "[true]"); }, Refusal::receipt},
        {"service not owned", [](auto& s) { s.file(receipt, receiptWith(R"("serviceOwned":false)")); },
         Refusal::serviceOwnership},
        {"no serviceOwned", [](auto& s) { s.file(receipt, receiptWith(R"("other":true)")); },
         Refusal::serviceOwnership},
        {"serviceOwned as text", [](auto& s) { s.file(receipt, receiptWith(R"("serviceOwned":"true")")); },
         Refusal::serviceOwnership},
        {"serviceOwned 2", [](auto& s) { s.file(receipt, receiptWith(R"("serviceOwned":2)")); },
         Refusal::serviceOwnership},
        {"serviceOwned 1", [](auto& s) { s.file(receipt, receiptWith(R"("serviceOwned":1)")); }, std::nullopt},
        {"uninstalling", [](auto& s) { s.file(receipt, receiptWith(R"("serviceOwned":true,"uninstalling":true)")); },
         Refusal::uninstalling},
        {"uninstalling 1", [](auto& s) { s.file(receipt, receiptWith(R"("serviceOwned":true,"uninstalling":1)")); },
         Refusal::uninstalling},
        {"not uninstalling", [](auto& s) { s.file(receipt, receiptWith(R"("serviceOwned":true,"uninstalling":0)")); },
         std::nullopt},
        {"uninstalling as text",
         [](auto& s) { s.file(receipt, receiptWith(R"("serviceOwned":true,"uninstalling":"yes")")); }, std::nullopt},
        {"uninstalling null",
         [](auto& s) { s.file(receipt, receiptWith(R"("serviceOwned":true,"uninstalling":null)")); }, std::nullopt},
        {"no hash", [](auto& s) { s.file(receipt, R"({"serviceOwned":true})"); }, Refusal::configurationHash},
        {"hash as a number", [](auto& s) { s.file(receipt, R"({"serviceOwned":true,"configurationHash":1})"); },
         Refusal::configurationHash},
        {"configuration edited after the commit", [](auto& s) { s.file(configuration, R"({"inbounds":[{}]})"); },
         Refusal::configurationHash},
        {"hash in upper case",
         [](auto& s) {
             // An uppercase configurationHash is refused the same way as a hash that differs.
             s.file(receipt, R"({"serviceOwned":true,"configurationHash":")" +
                                 asciiUppercase(sha256Hex(configurationText)) + R"("})");
         },
         Refusal::configurationHash},
    };
    for (const Case& c : cases) {
        test::FakeLauncherSystem fresh = system;
        c.change(fresh);
        const auto outcome = prepareLaunch(fresh);
        const auto* refused = std::get_if<Refusal>(&outcome);
        // A successful launch becomes nullopt, so one comparison covers both outcomes; every
        // success must also equal the expected Execution.
        EXPECT_EQ(refused ? std::optional(*refused) : std::nullopt, c.refusal) << c.what;
        if (!refused) {
            EXPECT_EQ(std::get<Execution>(outcome), expected) << c.what;
        }
    }
}

// From /opt/Other.app/Contents/MacOS/TalvoAgent, the bundle is /opt/Other.app/Contents, and the
// manifest and core are looked up under it.
TEST_F(Launcher, FindsTheBundleTwoLevelsAboveItsExecutable) {
    const fs::path elsewhere = "/opt/Other.app/Contents";
    system.executable = elsewhere / "MacOS/TalvoAgent";
    // The new bundle has no manifest yet, and the default bundle's manifest is not used in its
    // place.
    EXPECT_EQ(refusal(), Refusal::manifest);
    // The manifest has no version, and its hash matches the text "other" written as the core next.
    system.file(elsewhere / "Resources/CoreManifest.plist", manifestWith({{"binarySHA256", sha256Hex("other")}}));
    system.file(elsewhere / "Helpers/sing-box", "other");
    const auto outcome = launch();
    ASSERT_TRUE(std::holds_alternative<Execution>(outcome));
    EXPECT_EQ(std::get<Execution>(outcome).program, elsewhere / "Helpers/sing-box");
}

}  // namespace
}  // namespace talvo::launcher
