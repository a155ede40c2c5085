/*
 * Tests how the macOS runtime's uninstall uses the receipt, the owner record, the calling user and
 * the leftover components to decide whether to remove everything, refuse, or treat the work as
 * already done. UninstallBench builds a RuntimeBench installation in a chosen state with arrange.
 * It then runs uninstall, which captures the refusal text, and reads back what is left through
 * presentFiles, activeItem and receiptState. The table test gives each row a fresh bench and
 * compares the error, the "perform" calls the fake system recorded, the keychain item, the owned
 * files and the final receipt state. Later tests cover the finished-uninstall check against the
 * app bundle's change time, a temporary left by a killed write, the order of the repeat check, the
 * final receipt's content, and a repeat after a failure at each step.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "TalvoMac/base/UserFacingError.hpp"
#include "TalvoMac/routing/BrowserProfile.hpp"
#include "TalvoMac/runtime/NativeJournalStore.hpp"
#include "core/LifecycleError.hpp"
#include "core/OwnerOnlyFiles.hpp"
#include "core/SoftwareRules.hpp"
#include "tests/TalvoMac/runtime/RuntimeFixture.hpp"
#include "tests/support/TemporaryLeftovers.hpp"

namespace talvo {
namespace {

// These are the exact texts the runtime is expected to throw, compared as whole strings, so any
// change in wording fails the matching rows.
const std::string otherUser = "请使用安装 Talvo IP 时的 Mac 账号。若尚未完成安装，请先运行安装包。";
const std::string unverifiable = "安装记录无法核对，未移除组件。";
const std::string unowned = "有未归属组件，不能当作重复卸载成功。";
const std::string reappeared = "卸载后的组件状态已变化，请保留记录并联系服务方。";
const std::string profileCopy = "本人描述文件副本缺失或已改变；未注销后台，请保留现场。";
const std::string changedConfig = "配置已被其他程序修改；未停止服务或覆盖文件，请检查恢复记录。";
const std::string definitionLeft = "后台定义尚未移除，未删除凭据。";

// callsOf("perform") yields this single entry when the management script ran once for uninstall,
// and noAction when it must not have run at all.
const std::vector<std::string> uninstallAction{"perform uninstall"};
const std::vector<std::string> noAction;

// The files an installation leaves besides the receipt.
const std::vector<std::string> ownedFiles{"config.json", "check.json", "software-rules.json",
                                          "TalvoIP-browser-prototype.mobileconfig", "transaction.json"};

// These match what receiptState reads back: none has no receipt file, installed lacks the
// uninstalling flag, begun has the flag but not componentsRemoved, and removed has both.
enum class Receipt { none, installed, begun, removed };
enum class Owner { present, missing, unreadable };
// fitting is a committed journal whose candidate is the installed record; foreign is one built
// from otherCodes, so its candidate does not match.
enum class Journal { none, fitting, foreign };
// missingStored deletes the profile copy but keeps preparedProfile in the receipt; missingUnstored
// also clears preparedProfile, so no stored profile is left to check the copy against.
enum class Browser { none, matching, changed, missingStored, missingUnstored };

// The defaults describe a healthy installation with a keychain item and config.json, so rows name
// only what differs. Positional rows fill receipt, owner, otherUser, item and config in that
// order.
struct Installation {
    Receipt receipt = Receipt::installed;
    Owner owner = Owner::present;
    bool otherUser = false;
    bool item = true;
    bool config = true;
    Journal journal = Journal::none;
    Browser browser = Browser::none;
};

// A keychain whose first removal fails.
class KeychainFailingOnce : public test::FakeKeychain {
public:
    // Only the first call throws, so the first uninstall stops at the keychain step and a repeat
    // on the same instance goes through.
    bool remove(std::string_view service, std::string_view account) override {
        if (!failed_) {
            failed_ = true;
            throw KeychainError(KeychainError::Step::remove, "remove");
        }
        return FakeKeychain::remove(service, account);
    }

private:
    bool failed_ = false;
};

class UninstallBench : public test::RuntimeBench {
public:
    using RuntimeBench::RuntimeBench;

    // An installation of `record` in the state the setup names.
    void arrange(const Installation& setup) {
        // After install, check.json and the software rules are added so that every entry of
        // ownedFiles except the journal exists before the state is adjusted.
        install(record);
        put("check.json", "{}");
        put(SoftwareRules::filename, SoftwareRules().data());
        system->listeners[7890] = {"42|core"};
        if (setup.browser != Browser::none) {
            // The browser is prepared only when a row asks for it, because that creates the
            // profile copy and the receipt's browser data.
            runtime->prepareBrowser();
        }
        // The receipt is read only after prepareBrowser so that it already carries the browser
        // data. The dereference relies on install having written a receipt.
        MacReceipt receipt = *runtime->readReceipt();
        // The findings are planted here so that later tests can check they survive into the final
        // receipt and the receipt an installation carries over.
        receipt.routingFindings = std::vector<std::string>{"HTTPProxy:en0"};
        switch (setup.browser) {
            case Browser::changed:
                put(BrowserProfile::profileFile, "another profile");
                break;
            case Browser::missingUnstored:
                // The fallthrough into missingStored also deletes the file, so this case loses
                // both the copy and the stored profile.
                receipt.browser->preparedProfile.reset();
                [[fallthrough]];
            case Browser::missingStored:
                files.remove(BrowserProfile::profileFile);
                break;
            default:
                break;
        }
        // The states build on each other through fallthrough: removed drops ownership and sets
        // componentsRemoved, begun sets uninstalling, and all three are written. Receipt::none
        // deletes the file, so the edits made above are discarded.
        switch (setup.receipt) {
            case Receipt::none:
                files.remove(MacRuntime::receiptFile);
                break;
            case Receipt::removed:
                receipt.serviceOwned = false;
                receipt.configurationHash.reset();
                receipt.browser.reset();
                receipt.componentsRemoved = true;
                [[fallthrough]];
            case Receipt::begun:
                receipt.uninstalling = true;
                [[fallthrough]];
            case Receipt::installed:
                runtime->writeReceipt(receipt);
                break;
        }
        // All owned files go for a removed receipt. Whatever config.json or journal the steps
        // below put back then counts as having reappeared, as in the rows "removed, config.json
        // again" and "removed, journal again".
        if (setup.receipt == Receipt::removed) {
            for (const std::string& name : ownedFiles) {
                files.remove(name);
            }
        }
        if (!setup.item) {
            // With item false, the active credential is deleted from the keychain, so only the
            // files and the receipt can mark ownership.
            CredentialStore(std::string(CredentialStore::appService), keychain).remove(CredentialStore::activeAccount);
        }
        if (setup.config) {
            // This runs after the receipt handling, so a removed receipt with config true ends
            // with config.json present again.
            put(MacRuntime::configurationFile, test::configOf(record));
        } else {
            files.remove(MacRuntime::configurationFile);
        }
        if (setup.journal != Journal::none) {
            ConfigurationJournal journal;
            journal.phase = ConfigurationJournal::Phase::committed;
            journal.candidate = setup.journal == Journal::fitting ? record : test::recordOf(otherCodes);
            NativeJournalStore(files).save(journal);
        }
        // An unreadable owner record still counts as present here, and its lookup is then made to
        // throw ENOTDIR, so the runtime cannot tell whether the record exists.
        system->ownerRecord = setup.owner != Owner::missing;
        if (setup.owner == Owner::unreadable) {
            system->fail("ownerRecordExists",
                         std::make_exception_ptr(std::system_error(ENOTDIR, std::generic_category())));
        }
        if (setup.otherUser) {
            system->fail("assertCurrentUser", std::make_exception_ptr(std::runtime_error("owner.uid")));
        }
        // Clearing the calls keeps the setup's own activity, including install, out of the later
        // callsOf and calls checks.
        system->clearCalls();
    }

    // What the uninstall threw; empty on success.
    std::string uninstall() {
        return test::refusalOf([this] { runtime->uninstall({}); });
    }

    // Names are collected in ownedFiles order, so comparisons against an earlier snapshot or an
    // empty vector are exact.
    std::vector<std::string> presentFiles() const {
        std::vector<std::string> present;
        for (const std::string& name : ownedFiles) {
            if (files.read(name)) {
                present.push_back(name);
            }
        }
        return present;
    }

    Receipt receiptState() const {
        const auto receipt = runtime->readReceipt();
        if (!receipt) {
            return Receipt::none;
        }
        // Comparing with true treats an unset flag and a false flag alike as installed.
        if (receipt->uninstalling != true) {
            return Receipt::installed;
        }
        return receipt->componentsRemoved == true ? Receipt::removed : Receipt::begun;
    }

    // A different host and address make a journal candidate that cannot match record.
    const test::Codes otherCodes = test::codesFor("other.talvo.net", "198.18.0.1");
};

// Mixing the bench into the gtest fixture lets TEST_F bodies call arrange, uninstall and the other
// members directly.
class UninstallTest : public ::testing::Test, public UninstallBench {};

TEST_F(UninstallTest, DecidesByReceiptOwnerUserAndWhatIsLeft) {
    struct Row {
        const char* label;
        Installation setup;
        std::string error;  // empty: success
        std::vector<std::string> actions;
        // When true, the keychain item and every owned file must be gone afterwards; when false,
        // both must equal the snapshot taken before the uninstall.
        bool removes;  // the item and every owned file go
        Receipt after;
    };
    // An example of how the rows split: "nothing owned, another user" with an owner record is
    // refused, while the same row with the owner record missing succeeds. Likewise a begun receipt
    // with no owner record succeeds for another user, but an installed one does not.
    const Row rows[] = {
        {"nothing owned",
         {Receipt::none, Owner::present, false, false, false},
         "",
         uninstallAction,
         false,
         Receipt::none},
        {"nothing owned, another user",
         {Receipt::none, Owner::present, true, false, false},
         otherUser,
         noAction,
         false,
         Receipt::none},
        {"nothing owned, no owner record",
         {Receipt::none, Owner::missing, true, false, false},
         "",
         uninstallAction,
         false,
         Receipt::none},
        {"no receipt but an item",
         {Receipt::none, Owner::present, false, true, false},
         unowned,
         noAction,
         false,
         Receipt::none},
        {"no receipt but config.json",
         {Receipt::none, Owner::present, false, false, true},
         unowned,
         noAction,
         false,
         Receipt::none},
        {"owner record unreadable",
         {Receipt::installed, Owner::unreadable},
         unverifiable,
         noAction,
         false,
         Receipt::installed},
        {"installed", {}, "", uninstallAction, true, Receipt::removed},
        {"installed, another user",
         {Receipt::installed, Owner::present, true},
         otherUser,
         noAction,
         false,
         Receipt::installed},
        {"installed, no owner record, another user",
         {Receipt::installed, Owner::missing, true},
         otherUser,
         noAction,
         false,
         Receipt::installed},
        {"begun, no owner record, another user",
         {Receipt::begun, Owner::missing, true},
         "",
         uninstallAction,
         true,
         Receipt::removed},
        {"begun, another user", {Receipt::begun, Owner::present, true}, otherUser, noAction, false, Receipt::begun},
        {"journal fitting", {.journal = Journal::fitting}, "", uninstallAction, true, Receipt::removed},
        {"journal not fitting", {.journal = Journal::foreign}, "recoveryRequired", noAction, false, Receipt::installed},
        {"begun, item gone, journal",
         {.receipt = Receipt::begun, .item = false, .journal = Journal::fitting},
         "",
         uninstallAction,
         true,
         Receipt::removed},
        {"installed, config.json gone", {.config = false}, changedConfig, noAction, false, Receipt::installed},
        {"begun, config.json gone",
         {.receipt = Receipt::begun, .config = false},
         "",
         uninstallAction,
         true,
         Receipt::removed},
        {"browser copy matching", {.browser = Browser::matching}, "", uninstallAction, true, Receipt::removed},
        {"browser copy changed", {.browser = Browser::changed}, profileCopy, noAction, false, Receipt::installed},
        {"browser copy gone, stored profile matching",
         {.browser = Browser::missingStored},
         "",
         uninstallAction,
         true,
         Receipt::removed},
        {"browser copy gone, nothing stored",
         {.browser = Browser::missingUnstored},
         profileCopy,
         noAction,
         false,
         Receipt::installed},
        {"begun, browser copy gone, nothing stored",
         {.receipt = Receipt::begun, .browser = Browser::missingUnstored},
         "",
         uninstallAction,
         true,
         Receipt::removed},
        {"removed, nothing left",
         {.receipt = Receipt::removed, .item = false, .config = false},
         "",
         noAction,
         true,
         Receipt::removed},
        {"removed, no owner record, another user",
         {Receipt::removed, Owner::missing, true, false, false},
         "",
         noAction,
         true,
         Receipt::removed},
        {"removed, item again",
         {.receipt = Receipt::removed, .config = false},
         reappeared,
         noAction,
         false,
         Receipt::removed},
        {"removed, config.json again",
         {.receipt = Receipt::removed, .item = false},
         reappeared,
         noAction,
         false,
         Receipt::removed},
        {"removed, journal again",
         {.receipt = Receipt::removed, .item = false, .config = false, .journal = Journal::fitting},
         reappeared,
         noAction,
         false,
         Receipt::removed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Each row gets its own bench, so one row's files, keychain or failures cannot carry into
        // the next.
        UninstallBench fixture;
        fixture.arrange(row.setup);
        // These snapshots are what a refused uninstall must leave unchanged.
        const std::vector<std::string> filesBefore = fixture.presentFiles();
        const std::optional<Bytes> itemBefore = fixture.activeItem();

        EXPECT_EQ(fixture.uninstall(), row.error);
        // The script must have run exactly once or not at all; a removed receipt with nothing left
        // succeeds without running it.
        EXPECT_EQ(fixture.system->callsOf("perform"), row.actions);
        if (row.removes) {
            EXPECT_EQ(fixture.activeItem(), std::nullopt);
            EXPECT_EQ(fixture.presentFiles(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(fixture.activeItem(), itemBefore);
            EXPECT_EQ(fixture.presentFiles(), filesBefore);
        }
        EXPECT_EQ(fixture.receiptState(), row.after);
    }
}

// A receipt that says uninstalling and removed, with nothing back, stands
// for a finished uninstall only under an app put in place after it; under
// the app that was there (its removal failed), one that cannot be read, or
// one whose time ties, the uninstall is to be continued.
TEST(Uninstall, OnlyAnAppInstalledAfterTheFinalReceiptFinishesTheUninstall) {
    using std::chrono::nanoseconds;
    struct BundleCase {
        const char* label;
        // The bundle time is derived from the receipt file's change time; nullopt stands for an
        // app whose time cannot be read.
        std::function<std::optional<FileChangeTime>(FileChangeTime receipt)> bundle;
        bool configurationBack;
        bool finished;
    };
    // Only a bundle strictly later than the receipt finishes the uninstall. One hour earlier, the
    // exact same time or an unreadable time do not, and neither does a later bundle once
    // config.json is back.
    const BundleCase cases[] = {
        {"the app installed before", [](FileChangeTime receipt) { return receipt - std::chrono::hours(1); }, false,
         false},
        {"an app changed at the receipt's very time", [](FileChangeTime receipt) { return receipt; }, false, false},
        {"an app that cannot be read", [](FileChangeTime) { return std::nullopt; }, false, false},
        {"an app installed after", [](FileChangeTime receipt) { return receipt + nanoseconds(1); }, false, true},
        {"an app installed after, its configuration back",
         [](FileChangeTime receipt) { return receipt + nanoseconds(1); }, true, false},
    };
    for (const BundleCase& c : cases) {
        SCOPED_TRACE(c.label);
        UninstallBench bench;
        bench.arrange({.receipt = Receipt::removed, .item = false, .config = c.configurationBack});
        // value() requires that the receipt file's change time be readable in this setup.
        bench.system->bundleChanged = c.bundle(bench.files.changeTime(MacRuntime::receiptFile).value());
        EXPECT_EQ(bench.runtime->finishedUninstall(bench.runtime->readReceipt(), true), c.finished);
        // What an installation goes on from.
        const MacReceipt carried = bench.runtime->receiptToInstallOver(bench.runtime->readReceipt());
        // An installation goes on from a receipt that keeps the uninstalling flag only when the
        // uninstall was not finished, and keeps the routing findings in every case.
        EXPECT_EQ(carried.uninstalling.has_value(), !c.finished);
        EXPECT_EQ(carried.routingFindings, std::vector<std::string>{"HTTPProxy:en0"});
    }
}

// A first installation killed in its first receipt write leaves a temporary
// and no receipt: the empty installation's removal takes the temporary, and
// the directory once nothing else is in it.
TEST(Uninstall, TheEmptyInstallationLeavesNoTemporaryOfAKilledWrite) {
    // The first variant leaves only the temporary in the root, and the second surrounds it with
    // other entries that must survive.
    for (const bool onlyTheTemporary : {true, false}) {
        SCOPED_TRACE(onlyTheTemporary ? "only the temporary" : "beside entries of others");
        test::RuntimeBench bench;
        const std::filesystem::path temporary = bench.files.root() / temporaryFileName();
        std::optional<test::TemporaryLeftovers> leftovers;
        if (onlyTheTemporary) {
            // O_EXCL guarantees a freshly created file, and mode 0600 keeps it owner-only, like
            // the runtime's own files.
            const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
        } else {
            // TemporaryLeftovers puts the other entries in the root; its kept() gives those that
            // must still be there afterwards.
            leftovers.emplace(bench.files.root());
        }

        // With no receipt and nothing owned, the uninstall succeeds and still runs the script
        // once.
        EXPECT_EQ(test::refusalOf([&] { bench.runtime->uninstall({}); }), "");
        EXPECT_EQ(bench.system->callsOf("perform"), uninstallAction);
        EXPECT_FALSE(bench.runtime->readReceipt());
        if (onlyTheTemporary) {
            // With only the temporary present, removing it leaves the directory empty, so the
            // directory itself goes too.
            EXPECT_FALSE(std::filesystem::exists(bench.files.root()));
        } else {
            EXPECT_EQ(leftovers->remaining(), leftovers->kept());
        }
    }
}

// The daemon property list alone makes a finished uninstall count as reappeared, and the last
// recorded call shows that this check runs after all the others.
TEST_F(UninstallTest, TheRepeatCheckLooksForTheDaemonDefinitionLast) {
    arrange({.receipt = Receipt::removed, .item = false, .config = false});
    system->daemonPlist = true;
    EXPECT_EQ(uninstall(), reappeared);
    EXPECT_EQ(system->calls().back(), "daemonPropertyListExists");
}

// The expected receipt is a default MacReceipt with only four fields set, so the configuration
// hash and browser data must be cleared.
TEST_F(UninstallTest, TheFinalReceiptKeepsOnlySchemaAndFindings) {
    arrange({.browser = Browser::matching});
    EXPECT_EQ(uninstall(), "");
    MacReceipt expected;
    expected.serviceOwned = false;
    expected.uninstalling = true;
    expected.componentsRemoved = true;
    expected.routingFindings = std::vector<std::string>{"HTTPProxy:en0"};
    EXPECT_EQ(runtime->readReceipt(), expected);
    // The browsers are checked for restoration exactly once during the uninstall.
    EXPECT_EQ(system->callsOf("verifyBrowsersRestored").size(), 1u);

    // A repeat finds nothing left and changes nothing.
    const auto receipt = file(MacRuntime::receiptFile);
    // After the calls are cleared, the repeat must leave the receipt bytes equal and must not run
    // the script.
    system->clearCalls();
    EXPECT_EQ(uninstall(), "");
    EXPECT_EQ(file(MacRuntime::receiptFile), receipt);
    EXPECT_TRUE(system->callsOf("perform").empty());
}

TEST_F(UninstallTest, ABrowserNotYetRestoredStopsBeforeTheReceiptChanges) {
    arrange({.browser = Browser::matching});
    // Failing the browser check means the receipt is never moved to uninstalling.
    system->fail("verifyBrowsersRestored", std::make_exception_ptr(UserFacingError("浏览器设置尚未恢复。")));
    EXPECT_EQ(uninstall(), "浏览器设置尚未恢复。");
    EXPECT_EQ(receiptState(), Receipt::installed);
    // Four files remain because there is no journal: all five ownedFiles except transaction.json.
    EXPECT_EQ(presentFiles().size(), 4u);
}

TEST(Uninstall, AFailureAfterTheReceiptSaysUninstallingLeavesItSoAndARepeatCompletes) {
    // Each case breaks one step of a fresh installation and returns what
    // mends it.
    using Breaker = std::function<std::function<void()>(UninstallBench&)>;
    // Makes a private file one the removal must refuse, once the management
    // script has run.
    const auto loosenAfterScript = [](std::string name) -> Breaker {
        // The hook makes the file 0644 right after the script runs, so the removal that follows
        // refuses it as no longer private. The mend clears the hook and restores 0600.
        return [name](UninstallBench& bench) -> std::function<void()> {
            const std::filesystem::path path = bench.files.root() / name;
            bench.system->afterPerform = [path](MacSystem::BackgroundAction) { ::chmod(path.c_str(), 0644); };
            // The mend holds the bench by reference, so it must be called while that bench is
            // still alive, as the loop does.
            return [path, &bench] {
                bench.system->afterPerform = nullptr;
                ::chmod(path.c_str(), 0600);
            };
        };
    };
    struct StepCase {
        const char* label;
        Breaker breakIt;
        bool keychainFails = false;
    };
    const StepCase cases[] = {
        {"retiring registrations",
         [](UninstallBench& bench) -> std::function<void()> {
             // An enabled registration makes retiring it necessary, and unregister fails on one
             // call only, so the repeat can retire it.
             bench.system->registrations["com.talvo.ip.agent.plist"] = ServiceStatus::enabled;
             bench.system->fail("unregister", std::make_exception_ptr(std::runtime_error("unregister")), 1);
             return [] {};
         }},
        {"the management script",
         [](UninstallBench& bench) -> std::function<void()> {
             // The script fails once as cancelled, so the repeat runs it again successfully.
             bench.system->fail("perform", std::make_exception_ptr(LifecycleFailure(LifecycleError::cancelled)), 1);
             return [] {};
         }},
        {"the daemon definition left",
         [](UninstallBench& bench) -> std::function<void()> {
             // With the definition still present, the uninstall stops before deleting the
             // credential; the mend removes it.
             bench.system->daemonPlist = true;
             return [&bench] { bench.system->daemonPlist = false; };
         }},
        {"the keychain", [](UninstallBench&) -> std::function<void()> { return [] {}; }, true},
        {"config.json", loosenAfterScript("config.json")},
        {"the profile copy", loosenAfterScript(std::string(BrowserProfile::profileFile))},
        {"check.json", loosenAfterScript("check.json")},
        {"software-rules.json", loosenAfterScript(std::string(SoftwareRules::filename))},
        {"the journal", loosenAfterScript("transaction.json")},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Only the keychain case gets a keychain whose first removal throws; the others get a
        // plain fake.
        UninstallBench bench(c.keychainFails ? std::make_shared<KeychainFailingOnce>()
                                             : std::make_shared<test::FakeKeychain>());
        // A fitting journal and a prepared browser make all five owned files exist, so each
        // loosened file has something to refuse.
        bench.arrange({.journal = Journal::fitting, .browser = Browser::matching});
        const auto mend = c.breakIt(bench);
        EXPECT_NE(bench.uninstall(), "");
        // Whatever step failed, the receipt must already say uninstalling and still hold the hash
        // of the installed config.json.
        EXPECT_EQ(bench.receiptState(), Receipt::begun);
        EXPECT_EQ(bench.runtime->readReceipt()->configurationHash, sha256Hex(test::configOf(bench.record)));

        mend();
        // After the mend, the same bench repeats the uninstall and must reach removed with the
        // item and every owned file gone.
        EXPECT_EQ(bench.uninstall(), "");
        EXPECT_EQ(bench.receiptState(), Receipt::removed);
        EXPECT_EQ(bench.activeItem(), std::nullopt);
        EXPECT_EQ(bench.presentFiles(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace talvo
