#include "core/ConfigurationJournal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/LifecycleTesting.hpp"

namespace talvo {
namespace {

using Phase = ConfigurationJournal::Phase;
using test::lifecycleErrorOf;

const Uuid operation = *Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");

ConfigurationJournal journal(std::optional<Bytes> previous, Bytes candidate, Phase phase) {
    return {.version = 1,
            .operationID = operation,
            .previous = std::move(previous),
            .candidate = std::move(candidate),
            .phase = phase};
}

ConfigurationJournal decoded(std::string_view json) {
    return ConfigurationJournal::decoded(viewOf(json));
}

TEST(ConfigurationJournal, PhaseNamesRoundTrip) {
    for (const Phase phase : {Phase::prepared, Phase::activating, Phase::checking, Phase::committing, Phase::committed,
                              Phase::restoring}) {
        EXPECT_EQ(ConfigurationJournal::phaseNamed(ConfigurationJournal::name(phase)), phase);
    }
    EXPECT_EQ(ConfigurationJournal::phaseNamed("Prepared"), std::nullopt);
    EXPECT_EQ(ConfigurationJournal::phaseNamed(""), std::nullopt);
}

TEST(ConfigurationJournal, EncodesCompactWithUpperCaseUuidAndEscapedSlashes) {
    // 0xFB 0xFF encodes as "+\/8=", which holds both Base64 specials.
    const ConfigurationJournal value = journal(Bytes{0xfb, 0xff}, bytesOf("new"), Phase::activating);
    EXPECT_EQ(textOf(value.encoded()),
              R"({"candidate":"bmV3","operationID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8",)"
              R"("phase":"activating","previous":"+\/8=","version":1})");

    const ConfigurationJournal first = journal(std::nullopt, bytesOf("new"), Phase::prepared);
    EXPECT_EQ(textOf(first.encoded()),
              R"({"candidate":"bmV3","operationID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8",)"
              R"("phase":"prepared","version":1})")
        << "an absent previous record is left out, never null";

    for (const auto& original : {value, first, journal(Bytes{}, Bytes{0x00, 0x2f}, Phase::restoring)}) {
        EXPECT_EQ(ConfigurationJournal::decoded(original.encoded()), original);
    }
}

TEST(ConfigurationJournal, DecodesWhatOtherWritersProduce) {
    const ConfigurationJournal expected = journal(Bytes{0xfb, 0xff}, bytesOf("new"), Phase::checking);
    struct Case {
        const char* why;
        std::string json;
        ConfigurationJournal journal;
    };
    const Case cases[] = {
        {"unescaped slash, lower-case UUID, other key order",
         R"({"version":1,"phase":"checking","previous":"+/8=","candidate":"bmV3",)"
         R"("operationID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})",
         expected},
        {"extra keys are ignored",
         R"({"version":1,"phase":"checking","previous":"+\/8=","candidate":"bmV3","extra":[1,{}],)"
         R"("operationID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})",
         expected},
        {"previous missing",
         R"({"version":1,"phase":"checking","candidate":"bmV3","operationID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})",
         journal(std::nullopt, bytesOf("new"), Phase::checking)},
        {"previous null",
         R"({"version":1,"phase":"checking","previous":null,"candidate":"bmV3",)"
         R"("operationID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})",
         journal(std::nullopt, bytesOf("new"), Phase::checking)},
        {"previous empty is present, not absent",
         R"({"version":1,"phase":"checking","previous":"","candidate":"bmV3",)"
         R"("operationID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})",
         journal(Bytes{}, bytesOf("new"), Phase::checking)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decoded(c.json), c.journal) << c.why;
    }

    // Another version decodes; whether it may be acted on is recovery's call.
    const auto versionTwo = decoded(
        R"({"version":2,"phase":"prepared","candidate":"","operationID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})");
    EXPECT_EQ(versionTwo.version, 2);
    EXPECT_TRUE(versionTwo.candidate.empty());
    EXPECT_EQ(decoded(R"({"version":1.0,"phase":"prepared","candidate":"bmV3",)"
                      R"("operationID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})")
                  .version,
              1);
}

TEST(ConfigurationJournal, RefusesMalformedRecords) {
    const std::string id = R"("operationID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8")";
    const std::string refused[] = {
        "",
        "[]",
        "null",
        R"({"version":1,"phase":"prepared","candidate":"bmV3",)" + id,  // not closed
        R"({"version":1,"phase":"prepared","candidate":"bmV3",)" + id + ",}",
        R"({"phase":"prepared","candidate":"bmV3",)" + id + "}",
        R"({"version":1,"candidate":"bmV3",)" + id + "}",
        R"({"version":1,"phase":"prepared",)" + id + "}",
        R"({"version":1,"phase":"prepared","candidate":"bmV3"})",
        R"({"version":1,"phase":"finished","candidate":"bmV3",)" + id + "}",
        R"({"version":1,"phase":"Prepared","candidate":"bmV3",)" + id + "}",
        R"({"version":1,"phase":null,"candidate":"bmV3",)" + id + "}",
        R"({"version":"1","phase":"prepared","candidate":"bmV3",)" + id + "}",
        R"({"version":true,"phase":"prepared","candidate":"bmV3",)" + id + "}",
        R"({"version":1.5,"phase":"prepared","candidate":"bmV3",)" + id + "}",
        R"({"version":9223372036854775808,"phase":"prepared","candidate":"bmV3",)" + id + "}",
        R"({"version":1,"phase":"prepared","candidate":"bmV",)" + id + "}",
        R"({"version":1,"phase":"prepared","candidate":"bm V3",)" + id + "}",
        R"({"version":1,"phase":"prepared","candidate":"bmV3\n",)" + id + "}",
        R"({"version":1,"phase":"prepared","candidate":"-_8=",)" + id + "}",
        R"({"version":1,"phase":"prepared","candidate":null,)" + id + "}",
        R"({"version":1,"phase":"prepared","candidate":"bmV3","previous":"b2x",)" + id + "}",
        R"({"version":1,"phase":"prepared","candidate":"bmV3","previous":7,)" + id + "}",
        R"({"version":1,"phase":"prepared","candidate":"bmV3","operationID":"6BA7B8109DAD11D180B400C04FD430C8"})",
        R"({"version":1,"phase":"prepared","candidate":"bmV3","operationID":42})",
        "{\"version\":1,\"phase\":\"prepared\",\"candidate\":\"bmV3\",\"junk\":\"\xff\"," + id + "}",
    };
    for (const auto& json : refused) {
        EXPECT_THROW(decoded(json), std::invalid_argument) << json;
    }
}

TEST(ConfigurationJournal, ValidateRemoval) {
    const Bytes old = bytesOf("old");
    const Bytes fresh = bytesOf("new");
    const Bytes other = bytesOf("other");
    struct Case {
        const char* why;
        ConfigurationJournal journal;
        std::optional<Bytes> current;
        bool uninstalling;
        bool removable;
    };
    auto versionTwo = journal(old, fresh, Phase::activating);
    versionTwo.version = 2;
    const Case cases[] = {
        {"current is previous", journal(old, fresh, Phase::checking), old, false, true},
        {"current is candidate", journal(old, fresh, Phase::committing), fresh, false, true},
        {"both absent", journal(std::nullopt, fresh, Phase::activating), std::nullopt, false, true},
        {"current absent, previous present", journal(old, fresh, Phase::activating), std::nullopt, false, false},
        {"current absent while uninstalling", journal(old, fresh, Phase::activating), std::nullopt, true, true},
        {"current is neither", journal(old, fresh, Phase::activating), other, true, false},
        {"empty previous is not absent", journal(Bytes{}, fresh, Phase::activating), std::nullopt, false, false},
        {"version 2", versionTwo, old, true, false},
        {"empty candidate", journal(old, Bytes{}, Phase::prepared), old, true, false},
    };
    for (const auto& c : cases) {
        const auto error = lifecycleErrorOf([&] { c.journal.validateRemoval(c.current, c.uninstalling); });
        EXPECT_EQ(error, c.removable ? std::nullopt : std::optional(LifecycleError::recoveryRequired)) << c.why;
    }
}

}  // namespace
}  // namespace talvo
