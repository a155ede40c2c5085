/*
 * Tests how BrowserProfile::prepare writes, rewrites, converts or refuses the profile file kept in
 * PrivateFiles, and how its BrowserReceipt travels inside MacReceipt. prepare takes an optional
 * existing record, a policy snapshot, the files and a saver from MacRuntime::browserRecordSaver,
 * which stores the record in the receipt and writes receipt.json. The receipt is saved before the
 * profile is written: a failed save leaves no profile, and a failed profile write leaves a pending
 * conversion on record with the old file in place. Files on disk are matched to the record by
 * hash, and a file no record owns, or one that was edited, is never overwritten. An old
 * single-payload profile is converted to one payload per browser only when its content is exactly
 * the expected two-domain layout.
 */
#include "TalvoMac/routing/BrowserProfile.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "TalvoMac/runtime/MacRuntime.hpp"
#include "core/Sha256.hpp"
#include "core/Text.hpp"
#include "core/Uuid.hpp"
#include "tests/support/FakeKeychain.hpp"
#include "tests/support/FakeSystemProxySettings.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UserFacingTesting.hpp"

namespace talvo {
namespace {

using test::sentenceOf;
using Dictionary = PropertyList::Dictionary;
using Array = PropertyList::Array;

const std::string unownedCopy = "发现未归属的描述文件副本，未覆盖；请先核对恢复记录。";
const std::string modified = "本人描述文件已被修改；未覆盖，请保留恢复记录。";
const std::string incomplete = "浏览器配置记录不完整；未覆盖，请保留恢复记录。";
const std::string foreignLayout = "旧浏览器配置内容与本应用不符；未修改，请联系服务方。";
const std::string missing = "描述文件缺失且没有完整生成意图；未猜测或接管，请保留恢复记录。";
const std::string protectedFile = "受保护文件的所有者或权限不符，未读取或覆盖。";

// The profile file's name inside the private data directory.
constexpr std::string_view profileName = BrowserProfile::profileFile;

// File calls whose rename onto the profile file fails, as a full disk would
// fail the profile's write after the receipt's.
class FailingProfileWrite : public FileCalls {
public:
    // Only a rename onto a .mobileconfig target fails, with ENOSPC; every other rename, the
    // receipt's included, goes through unchanged.
    int rename(const char* from, const char* to) const override {
        if (std::string_view(to).ends_with(".mobileconfig")) {
            errno = ENOSPC;
            return -1;
        }
        return FileCalls::rename(from, to);
    }
};

// Twelve entries in snapshot order (chrome's keys, then edge's), none with a value or forced, as a
// machine without browser policies would give.
std::vector<PolicySnapshot> cleanPolicies() {
    std::vector<PolicySnapshot> snapshots;
    for (const auto domain : {BrowserProfile::chromeDomain, BrowserProfile::edgeDomain}) {
        for (const auto key : BrowserProfile::policyKeys) {
            snapshots.push_back({std::string(domain), std::string(key), std::nullopt, false});
        }
    }
    return snapshots;
}

// The managed-preferences form: a Forced array holding one dictionary whose
// mcx_preference_settings carry the ProxySettings.
PropertyList forced(const Dictionary& proxySettings) {
    return Dictionary{
        {"Forced", Array{Dictionary{{"mcx_preference_settings", Dictionary{{"ProxySettings", proxySettings}}}}}}};
}

// A profile of the layout earlier builds wrote: one preferences payload
// holding both browser domains.
Bytes singlePayloadProfile(const std::string& identifier, const std::string& uuid, const PropertyList& domains) {
    // Each call draws a new random payload UUID, so two calls with the same arguments give
    // different bytes.
    const Dictionary payload{{"PayloadType", "com.apple.ManagedClient.preferences"},
                             {"PayloadVersion", 1},
                             {"PayloadIdentifier", identifier + ".browsers"},
                             {"PayloadUUID", Uuid::random().text()},
                             {"PayloadContent", domains}};
    // The root's display name is set here so the test can show that a conversion keeps it.
    const Dictionary root{{"PayloadType", "Configuration"},   {"PayloadVersion", 1},
                          {"PayloadIdentifier", identifier},  {"PayloadUUID", uuid},
                          {"PayloadDisplayName", "Old name"}, {"PayloadScope", "User"},
                          {"PayloadContent", Array{payload}}};
    return PropertyList(root).serialize(PropertyListFormat::xml);
}

// The one content a conversion accepts: each browser domain holding exactly its forced
// ProxySettings.
PropertyList twoDomainContent() {
    return Dictionary{{"com.google.Chrome", forced(BrowserProfile::proxySettings(BrowserProfile::chromeDomain))},
                      {"com.microsoft.Edge", forced(BrowserProfile::proxySettings(BrowserProfile::edgeDomain))}};
}

class BrowserProfileTest : public ::testing::Test {
protected:
    // The FileCalls argument allows other file calls; the tests build any failing PrivateFiles
    // separately on the same root.
    explicit BrowserProfileTest(const FileCalls& calls = FileCalls::system()) : files(temp / "data", calls) {
        files.prepareDirectory();
    }

    std::optional<Bytes> profile() const { return files.read(profileName); }
    std::optional<MacReceipt> saved() const { return runtime.readReceipt(); }

    // A record of an existing profile, as an earlier build kept it.
    BrowserReceipt recordOf(const Bytes& bytes, const std::string& identifier, const std::string& uuid) const {
        // An earlier build's record: its hash matches the given bytes, pagesConfirmed is true, the
        // bytes are kept as prepared, and no replacement is pending.
        return {identifier, uuid, cleanPolicies(), profileHashOf(bytes), true, bytes, std::nullopt};
    }

    test::TempDir temp;
    // Built in the constructor below temp, which is declared first; runtime is declared after
    // files because it is built from them.
    const PrivateFiles files;
    const MacRuntime runtime{
        files,
        SystemProxyProbe(std::make_shared<test::FakeSystemProxySettings>(),
                         [] { return SystemProxyProbe::Environment{}; }),
        CredentialStore(std::string(CredentialStore::appService), std::make_shared<test::FakeKeychain>())};
    // The receipt that the saver writes records into; saved() reads back what reached disk.
    MacReceipt receipt;
};

TEST_F(BrowserProfileTest, TheFirstProfileIsRecordedThenWritten) {
    // serviceOwned is set so the saved receipt is shown to keep the receipt's other fields as well
    // as the new record.
    receipt.serviceOwned = true;
    const BrowserReceipt record =
        BrowserProfile::prepare(std::nullopt, cleanPolicies(), files, runtime.browserRecordSaver(receipt));

    ASSERT_TRUE(profile());
    const Bytes bytes = *profile();
    // The record keeps the exact bytes written, and its hash is their SHA-256 as 64 hex
    // characters.
    EXPECT_EQ(record.preparedProfile, bytes);
    EXPECT_EQ(record.profileHash, sha256Hex(bytes));
    EXPECT_EQ(record.profileHash.size(), 64u);
    // A new record starts with pagesConfirmed false and no pending replacement, and its before
    // list is the snapshot passed in.
    EXPECT_FALSE(record.pagesConfirmed);
    EXPECT_EQ(record.replacingProfileHash, std::nullopt);
    EXPECT_EQ(record.before, cleanPolicies());
    ASSERT_TRUE(Uuid::parse(record.uuid));
    // The UUID is stored in the same text form that parsing and printing it gives back.
    EXPECT_EQ(record.uuid, Uuid::parse(record.uuid)->text());
    // The identifier ends with the lowercased UUID.
    EXPECT_EQ(record.identifier, "com.talvo.ip.prototype." + asciiLowercase(record.uuid));
    EXPECT_TRUE(record.preparedProfileMatches());
    EXPECT_EQ(receipt.browser, record);
    EXPECT_EQ(saved(), receipt);

    // The XML form of the per-browser layout.
    EXPECT_TRUE(textOf(bytes).starts_with("<?xml"));
    const PropertyList root = PropertyList::parse(bytes);
    // Nine keys: the eight checked below plus PayloadContent.
    EXPECT_EQ(root.dictionary()->size(), 9u);
    const Dictionary expectedRoot{
        {"PayloadType", "Configuration"},
        {"PayloadVersion", 1},
        {"PayloadIdentifier", record.identifier},
        {"PayloadUUID", record.uuid},
        {"PayloadDisplayName", "Talvo IP 浏览器配置"},
        {"PayloadDescription",
         "Chrome 使用专属出口，Edge 使用本地网络。安装后请重新打开浏览器。移除此配置可恢复原来的浏览器连接设置。"},
        {"PayloadScope", "User"},
        {"PayloadRemovalDisallowed", false},
    };
    for (const auto& [key, value] : expectedRoot) {
        EXPECT_EQ(*root.find(key), value) << key;
    }
    // The removal flag must be a real boolean, not a number equal to false.
    EXPECT_EQ(root.find("PayloadRemovalDisallowed")->type(), PropertyList::Type::boolean);
    const Array& payloads = *root.find("PayloadContent")->array();
    ASSERT_EQ(payloads.size(), 2u);
    const std::pair<const char*, const char*> expectedPayloads[] = {{"com.google.Chrome", "Chrome 专属出口"},
                                                                    {"com.microsoft.Edge", "Edge 本地网络"}};
    // One payload per domain, in the order chrome then edge, each with an identifier of the
    // record's identifier plus the domain.
    for (std::size_t index = 0; index < 2; ++index) {
        const auto [domain, name] = expectedPayloads[index];
        const PropertyList& payload = payloads[index];
        EXPECT_EQ(*payload.find("PayloadType"), "com.apple.ManagedClient.preferences");
        EXPECT_EQ(*payload.find("PayloadVersion"), 1);
        EXPECT_EQ(*payload.find("PayloadIdentifier"), record.identifier + "." + domain);
        EXPECT_EQ(*payload.find("PayloadDisplayName"), name);
        ASSERT_TRUE(Uuid::parse(*payload.find("PayloadUUID")->string()));
        EXPECT_NE(*payload.find("PayloadUUID"), record.uuid);
        EXPECT_EQ(*payload.find("PayloadContent"),
                  PropertyList(Dictionary{{domain, forced(BrowserProfile::proxySettings(domain))}}));
    }
    // Each payload has its own UUID, different from the root's and from the other payload's.
    EXPECT_NE(*payloads[0].find("PayloadUUID"), *payloads[1].find("PayloadUUID"));
    EXPECT_EQ(BrowserProfile::proxySettings("com.google.Chrome"),
              (Dictionary{{"ProxyMode", "fixed_servers"}, {"ProxyServer", "127.0.0.1:7890"}}));
    // Only chrome's domain gets fixed servers; any other domain, as com.example.Other shows, gets
    // direct mode.
    EXPECT_EQ(BrowserProfile::proxySettings("com.example.Other"), (Dictionary{{"ProxyMode", "direct"}}));
}

TEST_F(BrowserProfileTest, AProfileCopyNoRecordOwnsIsLeftAlone) {
    // With no record passed, an existing file counts as unowned: it is left as it is and no
    // receipt is saved.
    files.write(viewOf("someone's profile"), profileName);
    EXPECT_EQ(sentenceOf([&] {
                  BrowserProfile::prepare(std::nullopt, cleanPolicies(), files, runtime.browserRecordSaver(receipt));
              }),
              unownedCopy);
    EXPECT_EQ(profile(), bytesOf("someone's profile"));
    EXPECT_EQ(saved(), std::nullopt);
}

TEST_F(BrowserProfileTest, NoProfileIsWrittenWhenTheReceiptCannotBeSaved) {
    // A directory at the receipt's path makes the save fail, so prepare stops before writing the
    // profile and leaves receipt.browser unset.
    std::filesystem::create_directory(files.root() / "receipt.json");
    EXPECT_EQ(sentenceOf([&] {
                  BrowserProfile::prepare(std::nullopt, cleanPolicies(), files, runtime.browserRecordSaver(receipt));
              }),
              protectedFile);
    EXPECT_EQ(profile(), std::nullopt);
    EXPECT_EQ(receipt.browser, std::nullopt);
}

TEST_F(BrowserProfileTest, ADeletedProfileIsWrittenAgainFromTheRecord) {
    const BrowserReceipt record =
        BrowserProfile::prepare(std::nullopt, cleanPolicies(), files, runtime.browserRecordSaver(receipt));
    const Bytes bytes = *profile();
    files.remove(profileName);
    // The receipt on disk differs from the one in hand, so a rewrite shows.
    MacReceipt inHand = receipt;
    inHand.serviceOwned = true;

    // With a record in hand the snapshot is not used, and the record comes back unchanged.
    EXPECT_EQ(BrowserProfile::prepare(record, {}, files, runtime.browserRecordSaver(inHand)), record);
    EXPECT_EQ(profile(), bytes);
    // The saved receipt still has serviceOwned false, so rewriting the profile from the record did
    // not save the receipt again.
    EXPECT_FALSE(saved()->serviceOwned);
}

TEST_F(BrowserProfileTest, ARecordWithoutPreparedBytesTakesThemFromTheMatchingFile) {
    const BrowserReceipt made =
        BrowserProfile::prepare(std::nullopt, cleanPolicies(), files, runtime.browserRecordSaver(receipt));
    BrowserReceipt older = made;
    older.preparedProfile.reset();
    receipt.browser = older;
    // The receipt on disk holds the record without its prepared bytes.
    runtime.writeReceipt(receipt);

    // The bytes are taken from the file matching the record's hash and returned in the record,
    // while the saved receipt still lacks them.
    EXPECT_EQ(BrowserProfile::prepare(older, {}, files, runtime.browserRecordSaver(receipt)), made);
    EXPECT_EQ(saved()->browser, older);

    files.remove(profileName);
    // With neither bytes in the record nor a matching file nothing can be written, so the record
    // is incomplete and no file appears.
    EXPECT_EQ(sentenceOf([&] { BrowserProfile::prepare(older, {}, files, runtime.browserRecordSaver(receipt)); }),
              incomplete);
    EXPECT_EQ(profile(), std::nullopt);
}

TEST_F(BrowserProfileTest, AnEditedProfileIsNeverOverwritten) {
    const BrowserReceipt record =
        BrowserProfile::prepare(std::nullopt, cleanPolicies(), files, runtime.browserRecordSaver(receipt));
    Bytes edited = *profile();
    // Changing one bit in the middle of the file is enough to break the hash match.
    edited[edited.size() / 2] ^= 0x20;
    files.write(edited, profileName);
    EXPECT_EQ(sentenceOf([&] { BrowserProfile::prepare(record, {}, files, runtime.browserRecordSaver(receipt)); }),
              modified);
    // materialize refuses the edited file the same way prepare does, and the file stays as edited.
    EXPECT_EQ(sentenceOf([&] { BrowserProfile::materialize(record, files); }), modified);
    EXPECT_EQ(profile(), edited);
}

// The record's identifier, UUID and prepared bytes must agree with one another and with the hash;
// each damaged copy is refused by rederive while the file is present, by prepare once it is gone,
// and by materialize.
TEST_F(BrowserProfileTest, ARecordThatDoesNotHoldTogetherIsRefused) {
    const BrowserReceipt record =
        BrowserProfile::prepare(std::nullopt, cleanPolicies(), files, runtime.browserRecordSaver(receipt));
    struct RecordCase {
        const char* name;
        BrowserReceipt record;
    };
    auto changed = [&](auto change) {
        BrowserReceipt copy = record;
        change(copy);
        return copy;
    };
    const RecordCase cases[] = {
        {"another identifier", changed([](BrowserReceipt& r) { r.identifier += "x"; })},
        {"another UUID", changed([](BrowserReceipt& r) { r.uuid = Uuid::random().text(); })},
        {"prepared bytes of another hash", changed([](BrowserReceipt& r) { r.preparedProfile->push_back('\n'); })},
    };
    for (const RecordCase& recordCase : cases) {
        SCOPED_TRACE(recordCase.name);
        EXPECT_EQ(sentenceOf([&] { BrowserProfile::rederive(recordCase.record, files); }), incomplete);
        files.remove(profileName);
        EXPECT_EQ(sentenceOf([&] {
                      BrowserProfile::prepare(recordCase.record, {}, files, runtime.browserRecordSaver(receipt));
                  }),
                  incomplete);
        EXPECT_EQ(sentenceOf([&] { BrowserProfile::materialize(recordCase.record, files); }), missing);
        EXPECT_EQ(profile(), std::nullopt);
        // The good bytes are written back so the next case starts with the file present.
        files.write(*record.preparedProfile, profileName);
    }
}

TEST_F(BrowserProfileTest, ASinglePayloadProfileIsConvertedRecordFirst) {
    const std::string uuid = Uuid::random().text();
    const std::string identifier = "com.talvo.ip.prototype." + asciiLowercase(uuid);
    const Bytes old = singlePayloadProfile(identifier, uuid, twoDomainContent());
    files.write(old, profileName);
    BrowserReceipt existing = recordOf(old, identifier, uuid);
    // A record without prepared bytes, as an earlier build kept it.
    existing.preparedProfile.reset();
    receipt.browser = existing;
    runtime.writeReceipt(receipt);

    // The profile's write fails after the receipt's: the conversion is
    // recorded, the old file still in place.
    const FailingProfileWrite failing;
    // Same root as files, so this run sees the same receipt and profile.
    const PrivateFiles failingFiles(files.root(), failing);
    EXPECT_EQ(
        sentenceOf([&] { BrowserProfile::prepare(existing, {}, failingFiles, runtime.browserRecordSaver(receipt)); }),
        "无法安全保存配置，原文件未被替换。");
    EXPECT_EQ(profile(), old);
    const BrowserReceipt pending = *saved()->browser;
    // The saved record already names the conversion: the old file's hash as being replaced and a
    // new profile hash.
    EXPECT_EQ(pending.replacingProfileHash, sha256Hex(old));
    EXPECT_NE(pending.profileHash, sha256Hex(old));
    // A conversion resets pagesConfirmed, which the old record had set.
    EXPECT_FALSE(pending.pagesConfirmed);
    EXPECT_EQ(pending.identifier, identifier);
    EXPECT_EQ(pending.uuid, uuid);

    // The next browser step finishes it.
    const BrowserReceipt converted = BrowserProfile::prepare(pending, {}, files, runtime.browserRecordSaver(receipt));
    EXPECT_EQ(converted.replacingProfileHash, std::nullopt);
    EXPECT_EQ(converted.profileHash, pending.profileHash);
    EXPECT_EQ(profile(), converted.preparedProfile);
    EXPECT_EQ(saved()->browser, converted);

    const PropertyList root = PropertyList::parse(*profile());
    // The old display name is kept, and no description is added.
    EXPECT_EQ(*root.find("PayloadDisplayName"), "Old name");
    EXPECT_EQ(root.find("PayloadDescription"), nullptr);
    const Array& payloads = *root.find("PayloadContent")->array();
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(*payloads[0].find("PayloadIdentifier"), identifier + ".com.google.Chrome");
    EXPECT_EQ(*payloads[1].find("PayloadIdentifier"), identifier + ".com.microsoft.Edge");

    // Nothing left to convert.
    EXPECT_EQ(BrowserProfile::prepare(converted, {}, files, runtime.browserRecordSaver(receipt)), converted);
}

// When the conversion succeeds in one call, the saved record never shows a pending replacement.
TEST_F(BrowserProfileTest, AConversionInOneStepSavesTheReceiptWithoutTheReplacedHash) {
    const std::string uuid = Uuid::random().text();
    const std::string identifier = "com.talvo.ip.prototype." + asciiLowercase(uuid);
    const Bytes old = singlePayloadProfile(identifier, uuid, twoDomainContent());
    files.write(old, profileName);
    const BrowserReceipt converted =
        BrowserProfile::prepare(recordOf(old, identifier, uuid), {}, files, runtime.browserRecordSaver(receipt));
    EXPECT_EQ(converted.replacingProfileHash, std::nullopt);
    EXPECT_FALSE(converted.pagesConfirmed);
    EXPECT_EQ(profile(), converted.preparedProfile);
    EXPECT_EQ(saved()->browser, converted);
}

TEST_F(BrowserProfileTest, OnlyTheExpectedTwoDomainContentIsConverted) {
    const std::string uuid = Uuid::random().text();
    const std::string identifier = "com.talvo.ip.prototype." + asciiLowercase(uuid);
    // Each variant differs from the accepted content in one way: a different proxy server, edge
    // without its Forced entry, or an extra Set-Once key.
    Dictionary otherServer = *twoDomainContent().dictionary();
    otherServer["com.google.Chrome"] = forced({{"ProxyMode", "fixed_servers"}, {"ProxyServer", "127.0.0.1:8080"}});
    Dictionary withoutForced = *twoDomainContent().dictionary();
    withoutForced["com.microsoft.Edge"] = Dictionary{};
    Dictionary extraKey = *twoDomainContent().dictionary();
    extraKey["com.microsoft.Edge"].dictionary()->emplace("Set-Once", Array{});

    for (const Dictionary& content : {otherServer, withoutForced, extraKey}) {
        const Bytes old = singlePayloadProfile(identifier, uuid, content);
        files.write(old, profileName);
        EXPECT_EQ(sentenceOf([&] {
                      BrowserProfile::prepare(recordOf(old, identifier, uuid), {}, files,
                                              runtime.browserRecordSaver(receipt));
                  }),
                  foreignLayout);
        // A refused conversion leaves the old file and saves no receipt.
        EXPECT_EQ(profile(), old);
        EXPECT_EQ(saved(), std::nullopt);
    }

    // Other layouts are not this system's to convert: kept as they are.
    Dictionary thirdDomain = *twoDomainContent().dictionary();
    thirdDomain.emplace("org.mozilla.firefox", forced({}));
    const Bytes third = singlePayloadProfile(identifier, uuid, thirdDomain);
    Dictionary otherType =
        *PropertyList::parse(singlePayloadProfile(identifier, uuid, twoDomainContent())).dictionary();
    // The same parsed root is reused: the first payload's type is changed for anotherType, then
    // restored and the payload duplicated for twoPayloads.
    Array payloads = *otherType["PayloadContent"].array();
    payloads[0].dictionary()->insert_or_assign("PayloadType", "com.apple.wifi.managed");
    otherType["PayloadContent"] = payloads;
    const Bytes anotherType = PropertyList(otherType).serialize(PropertyListFormat::xml);
    payloads[0].dictionary()->insert_or_assign("PayloadType", "com.apple.ManagedClient.preferences");
    payloads.push_back(payloads[0]);
    otherType["PayloadContent"] = payloads;
    const Bytes twoPayloads = PropertyList(otherType).serialize(PropertyListFormat::xml);
    for (const Bytes& kept : {third, anotherType, twoPayloads}) {
        files.write(kept, profileName);
        const BrowserReceipt record = recordOf(kept, identifier, uuid);
        // For these layouts both rederive and prepare return the record unchanged and leave the
        // file as it is.
        EXPECT_EQ(BrowserProfile::rederive(record, files), record);
        EXPECT_EQ(BrowserProfile::prepare(record, {}, files, runtime.browserRecordSaver(receipt)), record);
        EXPECT_EQ(profile(), kept);
    }
}

// preparedProfileMatches needs prepared bytes that hash to profileHash and parse to a dictionary
// root whose identifier and UUID equal the record's.
TEST_F(BrowserProfileTest, PreparedBytesMatchOnlyWhenTheyAreTheRecordsOwn) {
    const BrowserReceipt record =
        BrowserProfile::prepare(std::nullopt, cleanPolicies(), files, runtime.browserRecordSaver(receipt));
    EXPECT_TRUE(record.preparedProfileMatches());
    struct MatchCase {
        const char* name;
        void (*change)(BrowserReceipt&);
    };
    const MatchCase cases[] = {
        {"absent", [](BrowserReceipt& r) { r.preparedProfile.reset(); }},
        {"another hash", [](BrowserReceipt& r) { r.profileHash = std::string(64, '0'); }},
        {"no property list",
         [](BrowserReceipt& r) {
             // The hash matches, but the bytes are not a property list.
             r.preparedProfile = bytesOf("not a plist");
             r.profileHash = sha256Hex("not a plist");
         }},
        {"a root that is no dictionary",
         [](BrowserReceipt& r) {
             r.preparedProfile = PropertyList(Array{}).serialize(PropertyListFormat::xml);
             r.profileHash = sha256Hex(*r.preparedProfile);
         }},
        {"another identifier", [](BrowserReceipt& r) { r.identifier = "com.talvo.ip.prototype.other"; }},
        {"another UUID", [](BrowserReceipt& r) { r.uuid = asciiLowercase(r.uuid); }},
    };
    for (const MatchCase& matchCase : cases) {
        BrowserReceipt copy = record;
        matchCase.change(copy);
        EXPECT_FALSE(copy.preparedProfileMatches()) << matchCase.name;
    }
}

TEST_F(BrowserProfileTest, TheRecordTravelsInTheReceipt) {
    const BrowserReceipt record =
        BrowserProfile::prepare(std::nullopt, cleanPolicies(), files, runtime.browserRecordSaver(receipt));
    BrowserReceipt full = record;
    // A record with a value, a forced flag and a pending hash shows that every field survives the
    // round trip through receipt.json.
    full.before[1].value = PropertyList("fixed_servers").serialize(PropertyListFormat::binary);
    full.before[1].forced = true;
    full.replacingProfileHash = std::string(64, 'a');
    receipt.browser = full;
    runtime.writeReceipt(receipt);
    EXPECT_EQ(saved()->browser, full);

    const auto readBrowser = [&](const std::string& browser) {
        // Raw receipt JSON is written with schema 1, so the reader can be fed hand-made browser
        // records.
        files.write(viewOf(R"({"schema":1,"serviceOwned":true,"browser":)" + browser + "}"), "receipt.json");
        return runtime.readReceipt();
    };
    const auto read = readBrowser(
        R"({"identifier":"i","uuid":"U","before":[{"domain":"d","key":"k","forced":false,"x":1}],"profileHash":"h","pagesConfirmed":true,"preparedProfile":null,"later":2})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->browser,
              (BrowserReceipt{"i", "U", {{"d", "k", std::nullopt, false}}, "h", true, std::nullopt, std::nullopt}));

    // Refused: no identifier, no pagesConfirmed, an entry without forced, a preparedProfile string
    // that does not decode, and before given as an object.
    const std::string refused[] = {
        R"({"uuid":"U","before":[],"profileHash":"h","pagesConfirmed":false})",
        R"({"identifier":"i","uuid":"U","before":[],"profileHash":"h"})",
        R"({"identifier":"i","uuid":"U","before":[{"domain":"d","key":"k"}],"profileHash":"h","pagesConfirmed":false})",
        R"({"identifier":"i","uuid":"U","before":[],"profileHash":"h","pagesConfirmed":false,"preparedProfile":"%"})",
        R"({"identifier":"i","uuid":"U","before":{},"profileHash":"h","pagesConfirmed":false})",
    };
    for (const std::string& browser : refused) {
        // Every refused record gives the same sentence.
        EXPECT_EQ(sentenceOf([&] { readBrowser(browser); }), "安装记录版本不符或损坏；不接管未知安装。") << browser;
    }
}

}  // namespace
}  // namespace talvo
