/*
 * Tests the Mac runtime's stored records in a private data directory. These are the receipt file,
 * the active access in the keychain, the transaction journal, and the ownership guard that
 * compares them with config.json. Each test builds a MacRuntime over a temporary PrivateFiles
 * root, with the keychain, proxy settings and system objects from test support. Refusals are
 * checked through sentenceOf, which gives the user-facing sentence an action threw, or nullopt
 * when it threw none. The ownership tests also prove the guard leaves every file in the directory
 * exactly as it found it.
 */
#include "TalvoMac/runtime/MacRuntime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "TalvoMac/runtime/NativeJournalStore.hpp"
#include "core/Sha256.hpp"
#include "tests/support/FakeKeychain.hpp"
#include "tests/support/FakeMacSystem.hpp"
#include "tests/support/FakeSystemProxySettings.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UserFacingTesting.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::sentenceOf;
using Phase = ConfigurationJournal::Phase;

// Expected refusal sentences, compared exactly with what sentenceOf captures; versionRefused is
// expected for any receipt that fails to read, including empty text and a top-level array, not
// only a wrong schema.
const std::string versionRefused = "安装记录版本不符或损坏；不接管未知安装。";
const std::string unreadableAccess = "受保护的安装凭据无法读取。";
const std::string unreadableJournal = "恢复记录无法读取；操作已停止，没有覆盖现有文件。";
const std::string configChanged = "配置已被其他程序修改；未停止服务或覆盖文件，请检查恢复记录。";
const std::string notOurs = "发现无本人安装记录的配置，不接管。";

class MacRuntimeTest : public ::testing::Test {
protected:
    // Preparing the directory here means files.root() exists before any put, write or directory
    // scan in a test.
    MacRuntimeTest() { files.prepareDirectory(); }

    // Writes raw text under the given name without going through the runtime, so a test can plant
    // malformed or foreign records.
    void put(std::string_view name, std::string_view contents) { files.write(viewOf(contents), name); }

    // Every file of the directory with its contents.
    std::map<std::string, std::string> directoryContents() const {
        // Keyed by file name, so comparing two snapshots catches a changed, created or deleted
        // file.
        std::map<std::string, std::string> contents;
        for (const auto& entry : fs::directory_iterator(files.root())) {
            contents[entry.path().filename().string()] = test::readFile(entry.path());
        }
        return contents;
    }

    test::TempDir temp;
    // Declared before runtime because members are initialised in declaration order and runtime is
    // built from files, keychain and proxySettings.
    const PrivateFiles files{temp / "data"};
    const std::shared_ptr<test::FakeKeychain> keychain = std::make_shared<test::FakeKeychain>();
    const std::shared_ptr<test::FakeSystemProxySettings> proxySettings =
        std::make_shared<test::FakeSystemProxySettings>();
    // The probe's environment callback always returns an empty Environment, so the process's real
    // environment does not reach it.
    const MacRuntime runtime{files, SystemProxyProbe(proxySettings, [] { return SystemProxyProbe::Environment{}; }),
                             CredentialStore(std::string(CredentialStore::appService), keychain),
                             std::make_shared<test::FakeMacSystem>()};
};

TEST_F(MacRuntimeTest, ReceiptsAreWrittenCompactWithoutAbsentFields) {
    // With no receipt.json yet, reading gives nullopt rather than a refusal.
    EXPECT_EQ(runtime.readReceipt(), std::nullopt);
    runtime.writeReceipt(MacReceipt{});
    // A default receipt writes only schema and serviceOwned, with no whitespace; unset optional
    // fields are left out, and in both outputs shown here the keys come out in alphabetical order.
    EXPECT_EQ(test::readFile(files.root() / "receipt.json"), R"({"schema":1,"serviceOwned":false})");

    MacReceipt full;
    full.serviceOwned = true;
    full.configurationHash = sha256Hex("config");
    full.uninstalling = false;
    full.componentsRemoved = true;
    full.browser = BrowserReceipt{"com.talvo.ip.prototype.u", "U", {}, "hash", false, Bytes{0x6b, 0xf6}, std::nullopt};
    full.routingFindings = std::vector<std::string>{"HTTPEnable", "https_proxy"};
    runtime.writeReceipt(full);
    // Equality after the round trip shows that every field set above is read back as written.
    EXPECT_EQ(runtime.readReceipt(), full);
    // The browser receipt's byte field is stored as text under preparedProfile, and a slash in it
    // is written escaped as \/.
    EXPECT_NE(test::readFile(files.root() / "receipt.json").find(R"("preparedProfile":"a\/Y=")"), std::string::npos);
}

TEST_F(MacRuntimeTest, ReceiptsAreReadByKeyAndRefusedWhenTheyAreNotVersionOne) {
    // A null expected value means the read must throw versionRefused.
    struct ReceiptCase {
        const char* json;
        std::optional<MacReceipt> expected;  // none: refused
    };
    MacReceipt owned;
    owned.serviceOwned = true;
    MacReceipt hashed;
    hashed.configurationHash = "abc";
    hashed.uninstalling = true;
    // Accepted rows show that key order is free, a schema of 1.0 counts as 1, unknown keys are
    // ignored and optional fields may be null. Refused rows cover another schema, a string schema,
    // a missing or non-boolean serviceOwned, mistyped optional fields, an array and empty text.
    const ReceiptCase cases[] = {
        {R"({"schema":1,"serviceOwned":true})", owned},
        {R"({"serviceOwned":true,"schema":1.0,"unknown":{"a":[1]}})", owned},
        {R"({"schema":1,"serviceOwned":true,"configurationHash":null,"browser":null,"routingFindings":null})",
         owned},
        {R"({"schema":1,"serviceOwned":false,"configurationHash":"abc","uninstalling":true})", hashed},
        {R"({"schema":2,"serviceOwned":true})", std::nullopt},
        {R"({"schema":"1","serviceOwned":true})", std::nullopt},
        {R"({"schema":1})", std::nullopt},
        {R"({"schema":1,"serviceOwned":1})", std::nullopt},
        {R"({"schema":1,"serviceOwned":true,"configurationHash":1})", std::nullopt},
        {R"({"schema":1,"serviceOwned":true,"browser":"profile"})", std::nullopt},
        {R"({"schema":1,"serviceOwned":true,"routingFindings":[1]})", std::nullopt},
        {R"([{"schema":1,"serviceOwned":true}])", std::nullopt},
        {"", std::nullopt},
    };
    for (const ReceiptCase& receiptCase : cases) {
        SCOPED_TRACE(receiptCase.json);
        // Each row overwrites the same receipt.json, so nothing carries over from the previous
        // row.
        put("receipt.json", receiptCase.json);
        std::optional<MacReceipt> read;
        // When the read throws, read stays unset and only the captured sentence is checked.
        const auto refusal = sentenceOf([&] { read = runtime.readReceipt(); });
        if (receiptCase.expected) {
            EXPECT_EQ(refusal, std::nullopt);
            EXPECT_EQ(read, receiptCase.expected);
        } else {
            EXPECT_EQ(refusal, versionRefused);
        }
    }
}

TEST_F(MacRuntimeTest, AReceiptOthersCouldReadIsRefusedAsAProtectedFile) {
    // The JSON itself is valid; the refusal comes from the file's mode, which gives group and
    // others read access, and it uses the protected-file sentence rather than versionRefused.
    put("receipt.json", R"({"schema":1,"serviceOwned":true})");
    ::chmod((files.root() / "receipt.json").c_str(), 0644);
    EXPECT_EQ(sentenceOf([&] { runtime.readReceipt(); }), "受保护文件的所有者或权限不符，未读取或覆盖。");
}

TEST_F(MacRuntimeTest, RoutingFindingsReplaceOnlyTheirOwnField) {
    // An enabled HTTPEnable key shows up as a finding named after that key.
    proxySettings->settings = PropertyList::Dictionary{{"HTTPEnable", 1}};
    // With no receipt yet, recording findings creates one with default fields plus
    // routingFindings.
    runtime.recordRoutingFindings();
    EXPECT_EQ(test::readFile(files.root() / "receipt.json"),
              R"({"routingFindings":["HTTPEnable"],"schema":1,"serviceOwned":false})");

    MacReceipt receipt;
    receipt.serviceOwned = true;
    receipt.configurationHash = sha256Hex("config");
    receipt.browser = BrowserReceipt{"com.talvo.ip.prototype.u", "U", {}, "hash", false, std::nullopt, std::nullopt};
    receipt.routingFindings = std::vector<std::string>{"old"};
    runtime.writeReceipt(receipt);
    // Unreadable proxy settings produce the single finding SYSTEM_PROXY_READ_UNAVAILABLE. It
    // replaces "old" while the ownership, hash and browser fields read back unchanged.
    proxySettings->settings = std::nullopt;
    runtime.recordRoutingFindings();
    receipt.routingFindings = std::vector<std::string>{"SYSTEM_PROXY_READ_UNAVAILABLE"};
    EXPECT_EQ(runtime.readReceipt(), receipt);
}

TEST_F(MacRuntimeTest, ActiveAccessComesFromTheKeychainItemActive) {
    // No keychain item named active gives nullopt rather than a refusal.
    EXPECT_EQ(runtime.activeAccess(), std::nullopt);
    const StoredAccess access{"QTX2.n", "QTU2.u", bytesOf("config")};
    // The item lives under the app service with account "active" and holds StoredAccess::encoded
    // bytes.
    keychain->setItem(std::string(CredentialStore::appService), "active", access.encoded());
    EXPECT_EQ(runtime.activeAccess(), access);

    // An item that decodes as JSON but lacks the other fields is refused as unreadable, not
    // treated as absent.
    keychain->setItem(std::string(CredentialStore::appService), "active", bytesOf(R"({"nodeCode":"n"})"));
    EXPECT_EQ(sentenceOf([&] { runtime.activeAccess(); }), unreadableAccess);

    // A failed keychain read gives its own sentence, separate from unreadableAccess for an item
    // that cannot be decoded.
    keychain->fail(test::FakeKeychain::Operation::read, KeychainError::Step::read);
    EXPECT_EQ(sentenceOf([&] { runtime.activeAccess(); }), "钥匙串读取未获允许或失败；没有显示凭据。");
}

TEST_F(MacRuntimeTest, TheJournalStoreKeepsTheJournalInTransactionJson) {
    NativeJournalStore store(files);
    // With no transaction.json, load gives nullopt, and saving nullopt must not throw.
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_NO_THROW(store.save(std::nullopt));

    ConfigurationJournal journal;
    journal.operationID = Uuid::random();
    journal.previous = bytesOf("previous");
    journal.candidate = bytesOf("candidate");
    journal.phase = Phase::checking;
    store.save(journal);
    // The file holds exactly journal.encoded(), and a new store reloads an equal journal, so the
    // result does not depend on state kept in the first store.
    EXPECT_EQ(test::readFile(files.root() / "transaction.json"), textOf(journal.encoded()));
    EXPECT_EQ(NativeJournalStore(files).load(), journal);

    // Saving nullopt deletes the file rather than writing an empty record.
    store.save(std::nullopt);
    EXPECT_FALSE(fs::exists(files.root() / "transaction.json"));

    // An incomplete journal is refused, and the check below shows the file is left as it was.
    put("transaction.json", R"({"version":1})");
    EXPECT_EQ(sentenceOf([&] { store.load(); }), unreadableJournal);
    EXPECT_EQ(test::readFile(files.root() / "transaction.json"), R"({"version":1})");
}

// One row of the ownership guard's decision table.
struct OwnershipCase {
    const char* name;
    std::optional<std::string> receiptHash;  // "" for a receipt without a hash
    std::optional<std::string> config;
    std::optional<std::string> journalPrevious;  // the config of each record
    std::optional<std::string> journalCandidate;
    // The phase only matters when journalCandidate is set, because the journal is written only
    // then.
    Phase phase = Phase::prepared;
    // Null when the guard must pass; otherwise the sentence it must throw.
    std::optional<std::string> refusal;
};

TEST_F(MacRuntimeTest, TheOwnershipGuardPassesOnlyConfigurationsThisAppRecorded) {
    // config.json below holds the plain text "A", so hashA is the hash of that file's bytes.
    const std::string hashA = sha256Hex("A");
    // An upper-case copy of the hex digest, used to show the hash comparison is case-sensitive.
    std::string upperHashA = hashA;
    for (char& c : upperHashA) {
        c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    // Without a journal, config.json must hash to the receipt's hash, or be absent. With a
    // journal, a config equal to either record also passes, and so does a missing config during a
    // first-change activation or a restore. Otherwise the receipt rule decides. For example,
    // receipt hashA with config B is refused as changed, but a journal with previous A and
    // candidate B in checking makes the same files pass.
    const OwnershipCase cases[] = {
        {"nothing at all", {}, {}, {}, {}, Phase::prepared, {}},
        {"a configuration without any record", {}, "A", {}, {}, Phase::prepared, notOurs},
        {"a receipt without hash and a configuration", "", "A", {}, {}, Phase::prepared, notOurs},
        {"a receipt without hash and no configuration", "", {}, {}, {}, Phase::prepared, {}},
        {"the receipt's hash matches", hashA, "A", {}, {}, Phase::prepared, {}},
        {"another configuration than the receipt's", hashA, "B", {}, {}, Phase::prepared, configChanged},
        {"the receipt's configuration is gone", hashA, {}, {}, {}, Phase::prepared, configChanged},
        {"an upper-case hash never matches", upperHashA, "A", {}, {}, Phase::prepared, configChanged},
        {"a first change activating", {}, {}, {}, "A", Phase::activating, {}},
        {"a restore to nothing", hashA, {}, {}, "A", Phase::restoring, {}},
        {"a first change checking falls to the receipt", hashA, {}, {}, "A", Phase::checking, configChanged},
        {"a first change checking without receipt", {}, {}, {}, "A", Phase::checking, {}},
        {"the candidate in force, the receipt of the previous", hashA, "B", "A", "B", Phase::checking, {}},
        {"the previous in force during a rollback", hashA, "A", "A", "B", Phase::restoring, {}},
        {"the previous in force without receipt", {}, "A", "A", "B", Phase::committing, {}},
        {"neither journal configuration", hashA, "C", "A", "B", Phase::checking, configChanged},
        {"a change from something activating without configuration", hashA, {}, "A", "B", Phase::activating,
         configChanged},
    };
    for (const OwnershipCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty directory, so no receipt, config or journal from an
        // earlier row remains.
        fs::remove_all(files.root());
        files.prepareDirectory();
        if (row.receiptHash) {
            MacReceipt receipt;
            // An empty receiptHash still writes a receipt, only without a hash, which differs from
            // having no receipt.
            if (!row.receiptHash->empty()) {
                receipt.configurationHash = *row.receiptHash;
            }
            runtime.writeReceipt(receipt);
        }
        if (row.config) {
            put("config.json", *row.config);
        }
        // Leaving previous unset models a first change, where nothing was in force before.
        if (row.journalCandidate) {
            ConfigurationJournal journal;
            journal.operationID = Uuid::random();
            if (row.journalPrevious) {
                // Journal records hold StoredAccess encodings, so the guard has to decode each
                // record to reach the config bytes inside it.
                journal.previous = StoredAccess{"n", "u", bytesOf(*row.journalPrevious)}.encoded();
            }
            journal.candidate = StoredAccess{"n", "u", bytesOf(*row.journalCandidate)}.encoded();
            journal.phase = row.phase;
            NativeJournalStore(files).save(journal);
        }
        // The snapshot is compared after the guard runs, whether it passes or refuses, to prove it
        // only reads.
        const auto before = directoryContents();
        EXPECT_EQ(sentenceOf([&] { runtime.verifyOwnership(); }), row.refusal);
        EXPECT_EQ(directoryContents(), before);
    }
}

TEST_F(MacRuntimeTest, TheOwnershipGuardStopsAtUnreadableRecords) {
    struct UnreadableCase {
        const char* name;
        const char* file;
        std::string contents;
        std::string refusal;
    };
    ConfigurationJournal journal;
    // A candidate that is not a StoredAccess encoding makes the journal itself load, so the
    // refusal comes from decoding the record inside it.
    journal.candidate = bytesOf("not a stored access record");
    // Every row also has config.json present. A receipt missing its keys gets versionRefused, an
    // array journal gets unreadableJournal, and a readable journal with an undecodable record gets
    // unreadableAccess.
    const UnreadableCase cases[] = {
        {"receipt", "receipt.json", "{}", versionRefused},
        {"journal", "transaction.json", "[]", unreadableJournal},
        {"journal record", "transaction.json", textOf(journal.encoded()), unreadableAccess},
    };
    for (const UnreadableCase& row : cases) {
        SCOPED_TRACE(row.name);
        fs::remove_all(files.root());
        files.prepareDirectory();
        put("config.json", "A");
        put(row.file, row.contents);
        EXPECT_EQ(sentenceOf([&] { runtime.verifyOwnership(); }), row.refusal);
    }
}

}  // namespace
}  // namespace talvo
