/*
 * Tests the restore record kept for the software connection: how it is encoded into the private
 * data files and loaded back, which record contents load, which are refused with a user-facing
 * sentence and which throw, and how SoftwareProxy builds, upgrades and checks records against
 * current settings. Helpers build settings dictionaries, serialize them as binary or XML property
 * lists and assemble record JSON documents whose data maps hold base64 text. Load cases start from
 * such a document and patch it. Each TEST_F gets its own temporary directory, so a record written
 * by one test is never seen by another.
 */
#include "TalvoMac/routing/SoftwareProxyBackup.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TalvoMac/routing/SoftwareProxy.hpp"
#include "core/JsonReader.hpp"
#include "core/Text.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UserFacingTesting.hpp"

namespace talvo {
namespace {

using test::sentenceOf;
using Settings = SoftwareProxy::Settings;
using Array = PropertyList::Array;

// Expected sentences, compared exactly with what sentenceOf captures; each constant is named for
// the kind of rejection its cases expect.
const std::string incomplete = "软件连接的恢复记录不完整。";
const std::string absentNotEmpty = "恢复记录不完整。";
const std::string unreadable = "软件连接的恢复记录无法读取。";
const std::string notOurs = "软件连接的恢复记录与本应用不符。";
const std::string oldNotOurs = "软件连接的旧版恢复记录与本应用不符。";
const std::string refusal = "当前网络服务启用了 SOCKS 或自动代理，软件连接尚未启用。浏览器设置和原代理设置保留。";
const std::string ownership = "网络设置已由其他程序更改，未覆盖。请联系服务方核对。";

// Binary property list data for a dictionary, the form document() and prepareRecord store for each
// service.
Bytes binary(const Settings& settings) {
    return PropertyList(settings).serialize(PropertyListFormat::binary);
}
// XML forms, used to show that loading and matchesRecorded compare decoded dictionaries rather
// than raw bytes.
Bytes xml(const Settings& settings) {
    return PropertyList(settings).serialize(PropertyListFormat::xml);
}
Bytes xml(const PropertyList& value) {
    return value.serialize(PropertyListFormat::xml);
}

// A Wi-Fi service with its proxies off, an exceptions list and a key the
// software connection never sets.
const Settings wifi{{"HTTPEnable", 0}, {"ExceptionsList", Array{"*.local", "169.254/16"}}, {"FTPPassive", 1}};

// Shortcut for SoftwareProxy::appliedSettings. Schema 1 and schema 2 give different dictionaries,
// as AppliedSettingsPointHttpAndHttpsAtTheSoftwareInbound shows.
Settings applied(const Settings& before, std::int64_t schema) {
    return SoftwareProxy::appliedSettings(before, schema);
}

// The eight keys a schema 2 record sets.
Settings onlyOurs() {
    // Equal to applied({}, 2): ExceptionsList is emptied and ExcludeSimpleHostnames forced to 0,
    // so any exceptions or simple-hostname setting a service had are replaced.
    return {{"HTTPEnable", 1},           {"HTTPProxy", "127.0.0.1"},   {"HTTPPort", 7891},
            {"HTTPSEnable", 1},          {"HTTPSProxy", "127.0.0.1"},  {"HTTPSPort", 7891},
            {"ExceptionsList", Array{}}, {"ExcludeSimpleHostnames", 0}};
}

// Maps each service name to the base64 text of its bytes; an empty map gives an empty JSON object,
// not null.
nlohmann::json base64Map(const std::map<std::string, Bytes>& data) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [service, bytes] : data) {
        object[service] = base64Encode(bytes);
    }
    return object;
}

// A record document as the system writes it for the given `before`
// dictionaries; cases change it from there.
nlohmann::json document(std::int64_t schema, const std::map<std::string, Settings>& before,
                        const std::vector<std::string>& absent = {}) {
    // beforeData and appliedData always get the same service names, which load requires (see the
    // cases with one applied service more or less).
    std::map<std::string, Bytes> beforeData;
    std::map<std::string, Bytes> appliedData;
    for (const auto& [service, settings] : before) {
        beforeData[service] = binary(settings);
        appliedData[service] = binary(applied(settings, schema));
    }
    // previousApplied is left out, so both schema 1 and schema 2 documents start without it.
    return {
        {"schema", schema}, {"before", base64Map(beforeData)}, {"applied", base64Map(appliedData)}, {"absent", absent}};
}

class SoftwareProxyBackupTest : public ::testing::Test {
protected:
    // Dumps the JSON compactly under the record file name without going through
    // SoftwareProxyBackup::encoded, so malformed records can be written.
    void put(const nlohmann::json& record) { files.write(viewOf(record.dump()), SoftwareProxyBackup::filename); }

    test::TempDir temp;
    // Rooted in a data subdirectory of the fresh temporary directory.
    const PrivateFiles files{temp / "data"};
};

// A missing file means no record: load returns nullopt instead of throwing.
TEST_F(SoftwareProxyBackupTest, NoFileIsNoRecord) {
    EXPECT_EQ(SoftwareProxyBackup::load(files), std::nullopt);
}

TEST_F(SoftwareProxyBackupTest, RecordsAreWrittenCompactWithEverySlashEscapedAndReadBack) {
    SoftwareProxyBackup record;
    // Data bytes whose base64 text holds slashes.
    const Settings odd{{"X", Bytes(48, 0xff)}};
    // eth has an empty dictionary, so it may be named in absent; load refuses an absent service
    // that has settings.
    record.before = {{"wifi", binary(odd)}, {"eth", binary({})}};
    record.applied = {{"wifi", binary(applied(odd, 2))}, {"eth", binary(applied({}, 2))}};
    record.absent = {"eth"};
    // Written through encoded(), so the text checked below is the record's real encoding.
    files.write(record.encoded(), SoftwareProxyBackup::filename);

    const std::string text = test::readFile(files.root() / SoftwareProxyBackup::filename);
    // Compact output: no space or newline anywhere in the file.
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
    // A nullopt previousApplied is left out entirely rather than written as null.
    EXPECT_EQ(text.find("previousApplied"), std::string::npos);
    // The 48 bytes of 0xff give base64 text containing slashes, so at least one escaped slash must
    // appear; the loop then checks that every slash has a backslash just before it.
    EXPECT_NE(text.find("\\/"), std::string::npos);
    for (std::size_t slash = text.find('/'); slash != std::string::npos; slash = text.find('/', slash + 1)) {
        EXPECT_EQ(text[slash - 1], '\\') << "at " << slash;
    }
    // The round trip gives back an equal record.
    EXPECT_EQ(SoftwareProxyBackup::load(files), record);

    record.schema = 2;
    // A second round trip, now with previousApplied set, shows that member is written and read
    // back as well.
    record.previousApplied = SoftwareProxyBackup::ServiceData{{"wifi", binary(applied(odd, 1))}};
    files.write(record.encoded(), SoftwareProxyBackup::filename);
    EXPECT_EQ(SoftwareProxyBackup::load(files), record);
}

// Each case writes one document and expects one of four outcomes: a loaded record with no
// sentence, one exact sentence, JsonReadError, or PropertyListError.
TEST_F(SoftwareProxyBackupTest, LoadingJudgesShapeThenEachServiceInOrder) {
    enum class Outcome { loads, sentence, jsonError, propertyListError };
    struct LoadCase {
        const char* name;
        nlohmann::json record;
        Outcome outcome;
        std::string sentence = {};
    };
    // Applies a JSON merge patch: objects merge key by key and a null value removes the key, which
    // is how "applied with one service less" drops eth and "absent missing" drops absent.
    const auto with = [](nlohmann::json record, const nlohmann::json& patch) {
        record.merge_patch(patch);
        return record;
    };
    // The sound base: schema 2, wifi with settings, eth empty and named in absent.
    const nlohmann::json sound = document(2, {{"wifi", wifi}, {"eth", {}}}, {"eth"});
    const nlohmann::json first = document(1, {{"wifi", wifi}});
    // Shaped like prepareRecord's upgrade of a schema 1 record: schema 2 plus previousApplied
    // holding the schema 1 applied data.
    const nlohmann::json upgraded =
        with(document(2, {{"wifi", wifi}}), {{"previousApplied", base64Map({{"wifi", binary(applied(wifi, 1))}})}});
    // Valid property list data whose top value is an array, not a dictionary; it decodes, but a
    // record holding it is refused with the unreadable sentence.
    const std::string arrayData = base64Encode(xml(PropertyList(Array{"a"})));

    // Grouped by outcome: records that load, then sentences, then a property list error, then JSON
    // errors.
    const LoadCase cases[] = {
        {"a sound record", sound, Outcome::loads},
        {"a schema 1 record", first, Outcome::loads},
        {"an upgraded record", upgraded, Outcome::loads},
        {"previousApplied null", with(sound, {{"previousApplied", nullptr}}), Outcome::loads},
        {"unknown members", with(sound, {{"later", {1, 2}}}), Outcome::loads},
        {"the same dictionaries as XML",
         with(sound, {{"before", {{"wifi", base64Encode(xml(wifi))}}},
                      {"applied", {{"wifi", base64Encode(xml(applied(wifi, 2)))}}}}),
         Outcome::loads},
        {"repeated absent entries", with(sound, {{"absent", {"eth", "eth"}}}), Outcome::loads},

        {"schema 3", with(sound, {{"schema", 3}}), Outcome::sentence, incomplete},
        {"schema 0", with(sound, {{"schema", 0}}), Outcome::sentence, incomplete},
        {"empty before", document(2, {}), Outcome::sentence, incomplete},
        {"applied with one service more", with(sound, {{"applied", {{"ppp", base64Encode(binary(onlyOurs()))}}}}),
         Outcome::sentence, incomplete},
        {"applied with one service less", with(sound, {{"applied", {{"eth", nullptr}}}}), Outcome::sentence,
         incomplete},
        {"an absent service not recorded", with(sound, {{"absent", {"eth", "ppp"}}}), Outcome::sentence, incomplete},
        {"previousApplied in a schema 1 record",
         with(first, {{"previousApplied", base64Map({{"wifi", binary(applied(wifi, 1))}})}}), Outcome::sentence,
         incomplete},
        {"previousApplied of an unrecorded service",
         with(upgraded, {{"previousApplied", {{"ppp", base64Encode(binary(applied({}, 1)))}}}}), Outcome::sentence,
         incomplete},

        {"an absent service with settings", with(sound, {{"absent", {"wifi"}}}), Outcome::sentence, absentNotEmpty},
        {"before that is an array", with(sound, {{"before", {{"eth", arrayData}}}}), Outcome::sentence, unreadable},
        {"applied that is an array", with(sound, {{"applied", {{"eth", arrayData}}}}), Outcome::sentence, unreadable},
        {"applied on port 7890", with(sound, {{"applied", {{"wifi", base64Encode(binary([&] {
                                                                // Sound's wifi applied data except HTTPPort 7890
                                                                // instead of 7891, so it is not what schema 2 sets
                                                                // and load answers notOurs.
                                                                Settings settings = applied(wifi, 2);
                                                                settings.insert_or_assign("HTTPPort", 7890);
                                                                return settings;
                                                            }()))}}}}),
         Outcome::sentence, notOurs},
        {"applied without ExceptionsList", with(sound, {{"applied", {{"eth", base64Encode(binary([&] {
                                                                          // Even one missing key makes the applied data differ
                                                                          // from what schema 2 would set for eth.
                                                                          Settings settings = onlyOurs();
                                                                          settings.erase("ExceptionsList");
                                                                          return settings;
                                                                      }()))}}}}),
         Outcome::sentence, notOurs},
        {"schema 1 applied with an exceptions list it never had",
         with(document(1, {{"eth", {}}}), {{"applied", {{"eth", base64Encode(binary(applied({}, 2)))}}}}),
         Outcome::sentence, notOurs},
        {"previousApplied that schema 1 would not set",
         with(upgraded, {{"previousApplied", {{"wifi", base64Encode(binary(applied(wifi, 2)))}}}}), Outcome::sentence,
         oldNotOurs},
        {"before with SOCKS on", with(sound, {{"before", {{"wifi", base64Encode(binary({{"SOCKSEnable", 1}}))}}}}),
         Outcome::sentence, refusal},
        {"schema 1 before with HTTP on",
         with(document(1, {{"eth", {}}}), {{"before", {{"eth", base64Encode(binary({{"HTTPEnable", 1}}))}}}}),
         Outcome::sentence, refusal},

        {"before that is no property list", with(sound, {{"before", {{"eth", base64Encode(bytesOf("plain"))}}}}),
         Outcome::propertyListError},

        {"not JSON", "{", Outcome::jsonError},
        {"schema as text", with(sound, {{"schema", "2"}}), Outcome::jsonError},
        {"schema with a fraction", with(sound, {{"schema", 2.5}}), Outcome::jsonError},
        {"before as an array", with(sound, {{"before", {1}}}), Outcome::jsonError},
        {"data that is not base64", with(sound, {{"before", {{"eth", "%%%"}}}}), Outcome::jsonError},
        {"absent missing", with(sound, {{"absent", nullptr}}), Outcome::jsonError},
        {"absent holding a number", with(sound, {{"absent", {1}}}), Outcome::jsonError},
        {"previousApplied as text", with(sound, {{"previousApplied", "x"}}), Outcome::jsonError},
    };
    // Every case writes the same file name, replacing the previous case's file.
    for (const LoadCase& loadCase : cases) {
        SCOPED_TRACE(loadCase.name);
        // A string case holds raw file text, here the truncated "{"; dumping it would quote it
        // into valid JSON.
        if (loadCase.record.is_string()) {
            files.write(viewOf(loadCase.record.get<std::string>()), SoftwareProxyBackup::filename);
        } else {
            put(loadCase.record);
        }
        switch (loadCase.outcome) {
            case Outcome::loads: {
                std::optional<SoftwareProxyBackup> record;
                // sentenceOf gives nullopt when no user-facing sentence is raised; has_value then
                // shows that load returned a record.
                EXPECT_EQ(sentenceOf([&] { record = SoftwareProxyBackup::load(files); }), std::nullopt);
                EXPECT_TRUE(record.has_value());
                break;
            }
            case Outcome::sentence:
                // load's result is ignored; only the sentence it raises is compared.
                EXPECT_EQ(sentenceOf([&] { SoftwareProxyBackup::load(files); }), loadCase.sentence);
                break;
            case Outcome::jsonError:
                EXPECT_THROW(SoftwareProxyBackup::load(files), JsonReadError);
                break;
            case Outcome::propertyListError:
                EXPECT_THROW(SoftwareProxyBackup::load(files), PropertyListError);
                break;
        }
    }
}

TEST_F(SoftwareProxyBackupTest, AppliedSettingsPointHttpAndHttpsAtTheSoftwareInbound) {
    // With nothing set before, schema 2 gives exactly the eight keys of onlyOurs.
    EXPECT_EQ(applied({}, 2), onlyOurs());

    // busy already has HTTP on to another proxy. Schema 2 overwrites HTTP, ExceptionsList and
    // ExcludeSimpleHostnames and keeps the unrelated FTPPassive; schema 1 refuses it.
    const Settings busy{{"HTTPEnable", 1},  {"HTTPProxy", "proxy.example"},
                        {"HTTPPort", 3128}, {"ExceptionsList", Array{"*.corp"}},
                        {"FTPPassive", 1},  {"ExcludeSimpleHostnames", 1}};
    Settings expected = onlyOurs();
    expected.emplace("FTPPassive", 1);
    EXPECT_EQ(applied(busy, 2), expected);
    // Under schema 1 an enabled HTTP proxy is a refusal; under schema 2 it is not, and HTTPSEnable
    // alone is not either, as the refusal cases show.
    EXPECT_EQ(sentenceOf([&] { applied(busy, 1); }), refusal);

    // Schema 1 keeps the service's exceptions.
    Settings firstVersion = wifi;
    // Schema 1 only adds Enable, Proxy and Port for each prefix, keeping the service's
    // ExceptionsList and not touching ExcludeSimpleHostnames.
    for (const std::string prefix : {"HTTP", "HTTPS"}) {
        firstVersion[prefix + "Enable"] = 1;
        firstVersion[prefix + "Proxy"] = "127.0.0.1";
        firstVersion[prefix + "Port"] = 7891;
    }
    EXPECT_EQ(applied(wifi, 1), firstVersion);
    // The port is stored as an integer, so integer() reads 7891.
    EXPECT_EQ(applied(wifi, 1).at("HTTPPort").integer(), 7891);
}

TEST_F(SoftwareProxyBackupTest, OnlyANonZeroNumberTurnsARefusalKeyOn) {
    struct RefusalCase {
        Settings settings;
        bool refused;
    };
    // SOCKSEnable, ProxyAutoConfigEnable and ProxyAutoDiscoveryEnable are refusal keys. Only a
    // nonzero number or true turns one on: the text "1" and an array do not, while 0.5 and -1 do.
    const RefusalCase cases[] = {
        {{{"SOCKSEnable", "1"}}, false},
        {{{"SOCKSEnable", 0}}, false},
        {{{"SOCKSEnable", 0.0}}, false},
        {{{"SOCKSEnable", false}}, false},
        {{{"SOCKSEnable", Array{1}}}, false},
        {{{"SOCKSEnable", 1}}, true},
        {{{"SOCKSEnable", true}}, true},
        {{{"ProxyAutoConfigEnable", 0.5}}, true},
        {{{"ProxyAutoDiscoveryEnable", -1}}, true},
        {{{"HTTPSEnable", 1}}, false},
    };
    for (const RefusalCase& refusalCase : cases) {
        // The case index is the pointer difference within the array.
        SCOPED_TRACE(testing::Message() << "case " << (&refusalCase - cases));
        EXPECT_EQ(sentenceOf([&] { applied(refusalCase.settings, 2); }),
                  refusalCase.refused ? std::optional(refusal) : std::nullopt);
    }
}

TEST_F(SoftwareProxyBackupTest, ANewRecordHoldsEveryServiceAsFoundAndNamesThoseWithoutConfiguration) {
    // Without an earlier record, prepareRecord makes a schema 2 record: before holds each
    // service's current dictionary as binary data, applied its schema 2 settings, absent the given
    // names as passed, and previousApplied stays nullopt.
    const auto record = SoftwareProxy::prepareRecord(std::nullopt, {{"wifi", wifi}, {"eth", {}}}, {"eth"});
    EXPECT_EQ(record.schema, 2);
    EXPECT_EQ(record.before, (SoftwareProxyBackup::ServiceData{{"wifi", binary(wifi)}, {"eth", binary({})}}));
    EXPECT_EQ(record.applied,
              (SoftwareProxyBackup::ServiceData{{"wifi", binary(applied(wifi, 2))}, {"eth", binary(onlyOurs())}}));
    EXPECT_EQ(record.absent, std::vector<std::string>{"eth"});
    EXPECT_EQ(record.previousApplied, std::nullopt);

    EXPECT_EQ(
        sentenceOf([&] {
            // One refused service fails the whole preparation, even though eth on its own would be
            // accepted.
            SoftwareProxy::prepareRecord(std::nullopt, {{"eth", {}}, {"wifi", {{"ProxyAutoConfigEnable", 1}}}}, {});
        }),
        refusal);
}

TEST_F(SoftwareProxyBackupTest, ARecordedServiceIsOursOnlyInARecordedState) {
    const auto record = SoftwareProxy::prepareRecord(std::nullopt, {{"wifi", wifi}, {"eth", {}}}, {"eth"});
    // Put back by hand, still as set, or as the user left it: all ours.
    for (const Settings& current : {wifi, applied(wifi, 2)}) {
        // Current wifi settings equal to either the recorded before or the recorded applied data
        // count as ours, and prepareRecord then returns the record unchanged.
        const auto again = SoftwareProxy::prepareRecord(record, {{"wifi", current}, {"eth", {}}}, {"eth"});
        EXPECT_EQ(again, record);
    }
    // One changed key makes the service foreign; prepareRecord and restoreSet both stop with the
    // ownership sentence instead of overwriting it.
    Settings foreign = applied(wifi, 2);
    foreign.insert_or_assign("HTTPProxy", "10.0.0.1");
    EXPECT_EQ(sentenceOf([&] { SoftwareProxy::prepareRecord(record, {{"wifi", foreign}}, {}); }), ownership);
    EXPECT_EQ(sentenceOf([&] { SoftwareProxy::restoreSet(record, {{"wifi", foreign}, {"eth", {}}}); }), ownership);

    // Compared as dictionaries: the same settings stored as XML, with other
    // key order and number kinds, are the same state.
    SoftwareProxyBackup asXml = record;
    // matchesRecorded decodes the XML before data, so a dictionary differing only in key order and
    // number kinds (1.0 for 1, false for 0) still matches.
    asXml.before["wifi"] = xml(wifi);
    Settings reordered{{"FTPPassive", 1.0}, {"HTTPEnable", false}, {"ExceptionsList", Array{"*.local", "169.254/16"}}};
    EXPECT_TRUE(SoftwareProxy::matchesRecorded(reordered, "wifi", asXml));
    // Array order counts: the same exceptions in reverse order no longer match.
    reordered["ExceptionsList"] = Array{"169.254/16", "*.local"};
    EXPECT_FALSE(SoftwareProxy::matchesRecorded(reordered, "wifi", asXml));
    // A service the record does not hold never matches.
    EXPECT_FALSE(SoftwareProxy::matchesRecorded({}, "ppp", asXml));
}

TEST_F(SoftwareProxyBackupTest, AnUndecodableCandidateEndsTheOwnershipTest) {
    auto record = SoftwareProxy::prepareRecord(std::nullopt, {{"wifi", wifi}}, {});
    // The current settings equal the record's applied data, yet damaged before data still throws,
    // so a bad candidate is not passed over in favour of a good one.
    record.before["wifi"] = bytesOf("damaged");
    EXPECT_THROW(SoftwareProxy::matchesRecorded(applied(wifi, 2), "wifi", record), PropertyListError);
    record.before["wifi"] = xml(PropertyList(Array{}));
    // Data that decodes to a non-dictionary gives the unreadable sentence instead of an exception.
    EXPECT_EQ(sentenceOf([&] { SoftwareProxy::matchesRecorded(applied(wifi, 2), "wifi", record); }), unreadable);
}

TEST_F(SoftwareProxyBackupTest, AFirstVersionRecordIsUpgradedForEveryServiceItHolds) {
    // A schema 1 record built by hand: a holds wifi settings, b holds an empty dictionary and is
    // named in absent.
    SoftwareProxyBackup first;
    first.schema = 1;
    first.before = {{"a", binary(wifi)}, {"b", binary({})}};
    first.applied = {{"a", binary(applied(wifi, 1))}, {"b", binary(applied({}, 1))}};
    first.absent = {"b"};

    // Only A is current, still at what schema 1 set.
    const auto record = SoftwareProxy::prepareRecord(first, {{"a", applied(wifi, 1)}}, {});
    // The upgrade sets schema 2, keeps the old applied map as previousApplied and recomputes
    // applied from before for every recorded service, b included although it is not current.
    EXPECT_EQ(record.schema, 2);
    EXPECT_EQ(record.previousApplied, first.applied);
    EXPECT_EQ(record.applied, SoftwareProxy::upgradedApplied(first.before));
    // b had an empty before, so its upgraded applied data equals onlyOurs().
    EXPECT_EQ(record.applied.at("b"), binary(onlyOurs()));
    EXPECT_EQ(record.before, first.before);
    EXPECT_EQ(record.absent, first.absent);

    // An upgraded record still owns a service at the schema 1 settings.
    EXPECT_TRUE(SoftwareProxy::matchesRecorded(applied(wifi, 1), "a", record));
    // Preparing again from the upgraded record, with a still at the schema 1 settings, returns the
    // record unchanged.
    EXPECT_EQ(SoftwareProxy::prepareRecord(record, {{"a", applied(wifi, 1)}}, {}), record);
}

TEST_F(SoftwareProxyBackupTest, ServicesThatNoLongerExistStayRecordedAndAreNotRestored) {
    const auto record = SoftwareProxy::prepareRecord(std::nullopt, {{"wifi", wifi}, {"gone", {}}}, {"gone"});
    // gone is no longer among the current services but stays in before; new is added and appended
    // to absent after gone.
    const auto later = SoftwareProxy::prepareRecord(record, {{"wifi", applied(wifi, 2)}, {"new", {}}}, {"new"});
    EXPECT_TRUE(later.before.contains("gone"));
    EXPECT_EQ(later.absent, (std::vector<std::string>{"gone", "new"}));

    // restoreSet maps each recorded service that is current to its before data, so gone is
    // skipped; with no current services the map is empty.
    EXPECT_EQ(SoftwareProxy::restoreSet(later, {{"wifi", applied(wifi, 2)}}),
              (SoftwareProxyBackup::ServiceData{{"wifi", binary(wifi)}}));
    EXPECT_TRUE(SoftwareProxy::restoreSet(later, {}).empty());
}

}  // namespace
}  // namespace talvo
