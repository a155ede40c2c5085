/*
 * Tests RootRoutingStore's transactions on disk. The store keeps three files in one directory:
 * policy.json (the plan bytes), configuration.json (derived from the plan) and transaction.json (a
 * journal with id, owner, and the previous and candidate plan bytes in base64). stage records the
 * journal and applies the candidate, which already runs before commit. commit drops the journal
 * once the files match the candidate, and rollback restores the previous bytes. The fixture reads
 * and lays the files by hand, so tests can build each crash state and check that status, commit,
 * rollback, activeConfiguration and discardCore either finish the work or refuse with every file
 * left unchanged.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/JsonReader.hpp"
#include "core/RootRoutingStore.hpp"
#include "core/Sha256.hpp"
#include "tests/support/SystemRoutingTesting.hpp"
#include "tests/support/TempDir.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::desktopPlan;
using test::systemRoutingErrorOf;

// The three plan files of a store, each absent or holding exact bytes.
struct Files {
    std::optional<Bytes> policy;
    std::optional<Bytes> configuration;
    std::optional<Bytes> journal;
    // Defaulted equality compares exact bytes and presence, so a test can assert a whole store
    // state in one expression.
    bool operator==(const Files&) const = default;
};

class RoutingStoreTransactions : public ::testing::Test {
protected:
    RoutingStoreTransactions() { ::chmod(parent.path().c_str(), 0755); }

    // Returns nullopt when the file is absent, so an absent file and an empty file compare
    // differently.
    std::optional<Bytes> file(std::string_view name) const {
        if (!fs::exists(root / name)) {
            return std::nullopt;
        }
        return bytesOf(test::readFile(root / name));
    }
    Files files() const { return {file("policy.json"), file("configuration.json"), file("transaction.json")}; }

    // Lays the files out by hand, as a crash may have left them.
    void lay(const Files& wanted) const {
        // Each file is removed before it is written, so a member left absent really deletes what
        // an earlier loop iteration laid. Files are written with mode 0600 inside a 0700
        // directory.
        fs::create_directories(root);
        ::chmod(root.c_str(), 0700);
        const auto place = [&](std::string_view name, const std::optional<Bytes>& bytes) {
            fs::remove(root / name);
            if (bytes) {
                parent.write("TalvoIPRouting/" + std::string(name), textOf(*bytes), 0600);
            }
        };
        place("policy.json", wanted.policy);
        place("configuration.json", wanted.configuration);
        place("transaction.json", wanted.journal);
    }

    // A committed plan, as a finished stage and commit leave it.
    void activate(const SystemRoutingPlan& plan) const { lay({plan.data(), plan.configurationData(), std::nullopt}); }

    test::TempDir parent;
    const fs::path root = parent / "TalvoIPRouting";
    RootRoutingStore store{root, ::geteuid()};
    // Two plans with the same owner that the tests treat as distinct, so their hashes differ.
    const SystemRoutingPlan planA = desktopPlan(501);
    const SystemRoutingPlan planB = desktopPlan(501, "/Applications/Edge Beta.app");
    // A fixed id used for journals laid by hand, and as an id that no stage in the test returned.
    const Uuid journalId = *Uuid::parse("0B1C2D3E-4F50-4617-8829-3A4B5C6D7E8F");
};

// Keys are written in alphabetical order: candidate, id, ownerUID, previous. The id is in upper
// case and the bytes are base64 with "/" escaped. A missing candidate is omitted on write. An
// explicit null or an unknown member is accepted on read. The unreadable rows cover a missing id
// or owner, base64 without padding or with a leading space, and a braced UUID.
TEST(RoutingJournal, JsonForm) {
    const Uuid id = *Uuid::parse("0b1c2d3e-4f50-4617-8829-3a4b5c6d7e8f");
    // "\xfb\xff" encodes as "+/8=": the "/" of base64 is escaped too.
    const RoutingJournal journal{id, 501, bytesOf("\xfb\xff"), bytesOf("{}")};
    EXPECT_EQ(textOf(journal.data()),
              R"({"candidate":"e30=","id":"0B1C2D3E-4F50-4617-8829-3A4B5C6D7E8F","ownerUID":501,"previous":"+\/8="})");
    EXPECT_EQ(RoutingJournal::decode(journal.data()), journal);
    const RoutingJournal removal{id, 501, bytesOf("{}"), std::nullopt};
    EXPECT_EQ(textOf(removal.data()), R"({"id":"0B1C2D3E-4F50-4617-8829-3A4B5C6D7E8F","ownerUID":501,"previous":"e30="})");
    EXPECT_EQ(RoutingJournal::decode(viewOf(R"({"id":"0b1c2d3e-4f50-4617-8829-3a4b5c6d7e8f","ownerUID":501,)"
                                            R"("previous":"e30=","candidate":null,"other":1})")),
              removal);

    const char* const unreadable[] = {
        R"({"ownerUID":501,"previous":"e30="})",
        R"({"id":"0B1C2D3E-4F50-4617-8829-3A4B5C6D7E8F","previous":"e30="})",
        R"({"id":"0B1C2D3E-4F50-4617-8829-3A4B5C6D7E8F","ownerUID":501,"previous":"e30"})",
        R"({"id":"0B1C2D3E-4F50-4617-8829-3A4B5C6D7E8F","ownerUID":501,"previous":" e30="})",
        R"({"id":"{0B1C2D3E-4F50-4617-8829-3A4B5C6D7E8F}","ownerUID":501})",
    };
    for (const char* text : unreadable) {
        EXPECT_THROW(RoutingJournal::decode(viewOf(text)), JsonReadError) << text;
    }
}

// With nothing stored, staging nothing is a policy error. Commit and rollback of an unknown id are
// ownership errors. No call writes a file.
TEST_F(RoutingStoreTransactions, EmptyStore) {
    EXPECT_EQ(store.status(501), RoutingStatus{});
    EXPECT_EQ(textOf(store.status(501).data()), R"({"running":false})");
    EXPECT_EQ(store.activeConfiguration(), std::nullopt);
    EXPECT_EQ(systemRoutingErrorOf([&] { store.stage(std::nullopt, 501, std::nullopt); }), SystemRoutingError::policy);
    EXPECT_EQ(systemRoutingErrorOf([&] { store.commit(journalId, 501); }), SystemRoutingError::ownership);
    EXPECT_EQ(systemRoutingErrorOf([&] { store.rollback(journalId, 501); }), SystemRoutingError::ownership);
    EXPECT_EQ(files(), Files{});
}

TEST_F(RoutingStoreTransactions, StageThenCommit) {
    // A hash given when no plan exists is refused, and so is a plan owned by 501 staged by caller
    // 502. Both are refused before anything is written.
    EXPECT_EQ(systemRoutingErrorOf([&] { store.stage(planA, 501, std::string(64, '0')); }), SystemRoutingError::ownership);
    EXPECT_EQ(systemRoutingErrorOf([&] { store.stage(planA, 502, std::nullopt); }), SystemRoutingError::ownership);
    EXPECT_EQ(files(), Files{});

    // The returned id becomes status().pending, and currentHash is the SHA-256 of the plan's exact
    // bytes. The journal records no previous plan and planA as the candidate.
    const Uuid id = store.stage(planA, 501, std::nullopt);
    const RoutingStatus staged = store.status(501);
    EXPECT_EQ(staged.pending, id);
    EXPECT_EQ(staged.current, planA);
    EXPECT_EQ(staged.currentHash, sha256Hex(planA.data()));
    EXPECT_FALSE(staged.running);
    EXPECT_EQ(files().policy, planA.data());
    EXPECT_EQ(files().configuration, planA.configurationData());
    EXPECT_EQ(RoutingJournal::decode(*files().journal), (RoutingJournal{id, 501, std::nullopt, planA.data()}));
    // A staged plan already runs.
    EXPECT_EQ(store.activeConfiguration(), planA.configurationData());

    // While a journal is pending, a second stage is refused with a recovery error even when it
    // carries the current hash.
    EXPECT_EQ(systemRoutingErrorOf([&] { store.stage(planB, 501, staged.currentHash); }), SystemRoutingError::recovery);
    EXPECT_EQ(systemRoutingErrorOf([&] { store.commit(journalId, 501); }), SystemRoutingError::ownership);
    EXPECT_EQ(systemRoutingErrorOf([&] { store.rollback(journalId, 501); }), SystemRoutingError::ownership);
    // The right id from the wrong caller is still an ownership error.
    EXPECT_EQ(systemRoutingErrorOf([&] { store.commit(id, 502); }), SystemRoutingError::ownership);

    // Commit keeps the plan and configuration and removes only the journal.
    store.commit(id, 501);
    EXPECT_EQ(files(), (Files{planA.data(), planA.configurationData(), std::nullopt}));
    EXPECT_EQ(store.status(501), (RoutingStatus{planA, sha256Hex(planA.data()), std::nullopt, false}));
}

// Changing an active plan needs the hash of the bytes now on disk. No hash, or the hash of the new
// plan, is refused before any journal is written. With planA's hash, the journal records A as
// previous and B as candidate.
TEST_F(RoutingStoreTransactions, ChangeNeedsTheHashLastSeen) {
    activate(planA);
    const std::string hashA = sha256Hex(planA.data());
    EXPECT_EQ(systemRoutingErrorOf([&] { store.stage(planB, 501, std::nullopt); }), SystemRoutingError::ownership);
    EXPECT_EQ(systemRoutingErrorOf([&] { store.stage(planB, 501, sha256Hex(planB.data())); }),
              SystemRoutingError::ownership);
    EXPECT_EQ(files().journal, std::nullopt);

    const Uuid id = store.stage(planB, 501, hashA);
    EXPECT_EQ(RoutingJournal::decode(*files().journal), (RoutingJournal{id, 501, planA.data(), planB.data()}));
    store.commit(id, 501);
    EXPECT_EQ(files(), (Files{planB.data(), planB.configurationData(), std::nullopt}));
}

TEST_F(RoutingStoreTransactions, RollbackRestoresThePreviousBytes) {
    // The previous plan as another writer laid it out: valid, but not in
    // this system's own key order. It comes back byte for byte.
    const Bytes handWritten = bytesOf(R"({"schema":2,"ownerUID":501,"applications":[],"directApplications":[)"
                                      R"({"bundlePath":"/Applications/Microsoft Edge.app","bundleIdentifier":"com.microsoft.edgemac"},)"
                                      R"({"bundlePath":"/Applications/Talvo IP.app","bundleIdentifier":"com.talvo.ip.prototype"}]})");
    // planA's configuration lies beside the hand-written plan, and the store accepts the pair as
    // consistent.
    const Files before{handWritten, planA.configurationData(), std::nullopt};
    lay(before);

    // The hash is taken over the hand-written bytes, not over any re-encoding of them.
    const Uuid change = store.stage(planB, 501, sha256Hex(handWritten));
    store.rollback(change, 501);
    EXPECT_EQ(files(), before);

    // A removal deletes the plan and configuration when it is staged, not when it is committed, so
    // nothing runs while it is pending.
    const Uuid removal = store.stage(std::nullopt, 501, sha256Hex(handWritten));
    EXPECT_EQ(files().policy, std::nullopt);
    EXPECT_EQ(files().configuration, std::nullopt);
    EXPECT_EQ(store.status(501).pending, removal);
    EXPECT_EQ(store.activeConfiguration(), std::nullopt);
    store.rollback(removal, 501);
    EXPECT_EQ(files(), before);

    // A committed removal leaves no file at all, and status returns to the default.
    const Uuid committedRemoval = store.stage(std::nullopt, 501, sha256Hex(handWritten));
    store.commit(committedRemoval, 501);
    EXPECT_EQ(files(), Files{});
    EXPECT_EQ(store.status(501), RoutingStatus{});
}

// Every state a stage cut short can leave, laid out file by file, and what
// the status, a commit and a rollback make of it.
TEST_F(RoutingStoreTransactions, InterruptedStages) {
    // The previous plan in every case is a with configA, and the candidate is b with configB. left
    // is what the crash left on disk. Commit succeeds only when the files already equal the
    // candidate; otherwise it is refused and changes nothing. Rollback always restores the
    // previous state and clears pending. For example, in "change: new configuration", a with
    // configB is left: commit is refused, and rollback rewrites configA.
    const Bytes a = planA.data();
    const Bytes b = planB.data();
    const Bytes configA = planA.configurationData();
    const Bytes configB = planB.configurationData();
    const std::optional<Bytes> none;
    struct Case {
        const char* name;
        std::optional<Bytes> previous;
        std::optional<Bytes> candidate;
        Files left;  // without the journal
        bool commits;
    };
    const Case cases[] = {
        {"change: journal only", a, b, {a, configA, none}, false},
        {"change: new configuration", a, b, {a, configB, none}, false},
        {"change: all written", a, b, {b, configB, none}, true},
        {"first plan: journal only", none, b, {none, none, none}, false},
        {"first plan: new configuration", none, b, {none, configB, none}, false},
        {"first plan: all written", none, b, {b, configB, none}, true},
        {"removal: journal only", a, none, {a, configA, none}, false},
        {"removal: configuration gone", a, none, {a, none, none}, false},
        {"removal: all gone", a, none, {none, none, none}, true},
    };
    for (const auto& c : cases) {
        const RoutingJournal journal{journalId, 501, c.previous, c.candidate};
        const Files crashed{c.left.policy, c.left.configuration, journal.data()};
        // The expected state after rollback: the previous plan with configA, or no files for a
        // first plan.
        const Files before{c.previous, c.previous ? std::optional(planA.configurationData()) : none, none};
        // The expected state after commit: the candidate with configB, or no files for a removal.
        const Files after{c.candidate, c.candidate ? std::optional(configB) : none, none};

        lay(crashed);
        const RoutingStatus status = store.status(501);
        EXPECT_EQ(status.pending, journalId) << c.name;
        // currentHash is reported exactly when a policy file is on disk, whatever the journal
        // says.
        EXPECT_EQ(status.currentHash.has_value(), c.left.policy.has_value()) << c.name;

        if (c.commits) {
            store.commit(journalId, 501);
            EXPECT_EQ(files(), after) << c.name;
        } else {
            EXPECT_EQ(systemRoutingErrorOf([&] { store.commit(journalId, 501); }), SystemRoutingError::ownership) << c.name;
            EXPECT_EQ(files(), crashed) << c.name;
        }

        // Laid again, since a successful commit has changed the files.
        lay(crashed);
        store.rollback(journalId, 501);
        EXPECT_EQ(files(), before) << c.name;
        EXPECT_EQ(store.status(501).pending, std::nullopt) << c.name;
    }
}

// Rollback refuses when the files match neither side of the journal. Here that is plan C
// throughout, plan a with C's configuration, and plan b with a configuration of "{}". Each is
// refused with an ownership error and left exactly as found.
TEST_F(RoutingStoreTransactions, RollbackRefusesFilesOutsideTheJournal) {
    const Bytes a = planA.data();
    const Bytes b = planB.data();
    const SystemRoutingPlan planC = desktopPlan(501, "/Applications/Edge Dev.app");
    const RoutingJournal journal{journalId, 501, a, b};
    const Files cases[] = {
        {planC.data(), planC.configurationData(), journal.data()},
        {a, planC.configurationData(), journal.data()},
        {b, bytesOf("{}"), journal.data()},
    };
    for (const Files& crashed : cases) {
        lay(crashed);
        EXPECT_EQ(systemRoutingErrorOf([&] { store.rollback(journalId, 501); }), SystemRoutingError::ownership);
        EXPECT_EQ(files(), crashed);
    }
}

// Every state is refused by status and by stage, though not always with the same kind of error,
// and the files stay untouched. activeConfiguration is refused with an ownership error when the
// plan and configuration disagree or only one exists. The later checks pin the error kinds for
// three cases.
TEST_F(RoutingStoreTransactions, InconsistentStoreIsRefusedAndLeftAlone) {
    const SystemRoutingPlan other = desktopPlan(502);
    const Bytes configA = planA.configurationData();
    struct Case {
        const char* name;
        Files files;
        bool activeRefused;
    };
    const Case cases[] = {
        {"another user's plan", {other.data(), other.configurationData(), std::nullopt}, false},
        {"configuration edited by hand", {planA.data(), bytesOf(textOf(configA) + " "), std::nullopt}, true},
        {"configuration missing", {planA.data(), std::nullopt, std::nullopt}, true},
        {"configuration without a plan", {std::nullopt, configA, std::nullopt}, true},
        {"another user's journal",
         {planA.data(), configA, RoutingJournal{journalId, 502, other.data(), std::nullopt}.data()},
         false},
        {"journal with another user's plan",
         {planA.data(), configA, RoutingJournal{journalId, 501, planA.data(), other.data()}.data()},
         false},
        {"journal without plans", {planA.data(), configA, RoutingJournal{journalId, 501, {}, {}}.data()}, false},
        {"journal with an invalid plan",
         {planA.data(), configA, RoutingJournal{journalId, 501, planA.data(), desktopPlan(500).data()}.data()},
         false},
    };
    for (const auto& c : cases) {
        lay(c.files);
        EXPECT_TRUE(systemRoutingErrorOf([&] { store.status(501); }).has_value()) << c.name;
        EXPECT_TRUE(systemRoutingErrorOf([&] { store.stage(planB, 501, sha256Hex(planA.data())); }).has_value()) << c.name;
        if (c.activeRefused) {
            EXPECT_EQ(systemRoutingErrorOf([&] { store.activeConfiguration(); }), SystemRoutingError::ownership) << c.name;
        }
        EXPECT_EQ(files(), c.files) << c.name;
    }
    // The specific cases the owner checks give.
    lay(cases[0].files);
    EXPECT_EQ(systemRoutingErrorOf([&] { store.status(501); }), SystemRoutingError::ownership);
    EXPECT_EQ(systemRoutingErrorOf([&] { store.stage(planB, 501, std::nullopt); }), SystemRoutingError::ownership);
    lay(cases[6].files);
    EXPECT_EQ(systemRoutingErrorOf([&] { store.status(501); }), SystemRoutingError::ownership);
    EXPECT_EQ(systemRoutingErrorOf([&] { store.commit(journalId, 501); }), SystemRoutingError::ownership);
    EXPECT_EQ(systemRoutingErrorOf([&] { store.rollback(journalId, 501); }), SystemRoutingError::ownership);
    lay(cases[7].files);
    // A journal whose candidate is owned by 500 is a policy error, unlike the case with a 502
    // plan.
    EXPECT_EQ(systemRoutingErrorOf([&] { store.status(501); }), SystemRoutingError::policy);
}

// Read errors in a stored plan or journal pass out as JsonReadError rather than being mapped to a
// routing error. The cases are a truncated plan, a bad journal id, and base64 without padding met
// during rollback.
TEST_F(RoutingStoreTransactions, UnreadableRecordsPassTheirReadErrorOn) {
    lay({bytesOf("{\"schema\":2"), std::nullopt, std::nullopt});
    EXPECT_THROW(store.status(501), JsonReadError);
    EXPECT_THROW(store.activeConfiguration(), JsonReadError);
    lay({std::nullopt, std::nullopt, bytesOf(R"({"id":"not a uuid","ownerUID":501})")});
    EXPECT_THROW(store.status(501), JsonReadError);
    lay({std::nullopt, std::nullopt, bytesOf(R"({"id":"0B1C2D3E-4F50-4617-8829-3A4B5C6D7E8F","ownerUID":501,"previous":"e30"})")});
    EXPECT_THROW(store.rollback(journalId, 501), JsonReadError);
}

// discardCore removes core, core.sha256 and core.next only when neither a plan nor a journal
// exists. With an active plan, or with a journal even after the plan files are gone, it is refused
// with a recovery error and core stays. A second call on an empty store succeeds.
TEST_F(RoutingStoreTransactions, DiscardCoreOnlyFromAnEmptyStore) {
    const auto putCore = [&] {
        fs::create_directories(root);
        ::chmod(root.c_str(), 0700);
        parent.write("TalvoIPRouting/core", "core", 0500);
        parent.write("TalvoIPRouting/core.sha256", sha256Hex("core"));
        parent.write("TalvoIPRouting/core.next", "next", 0600);
    };
    activate(planA);
    putCore();
    EXPECT_EQ(systemRoutingErrorOf([&] { store.discardCore(); }), SystemRoutingError::recovery);
    EXPECT_TRUE(fs::exists(root / "core"));

    lay({std::nullopt, std::nullopt, RoutingJournal{journalId, 501, planA.data(), std::nullopt}.data()});
    EXPECT_EQ(systemRoutingErrorOf([&] { store.discardCore(); }), SystemRoutingError::recovery);
    EXPECT_TRUE(fs::exists(root / "core"));

    lay({});
    store.discardCore();
    EXPECT_FALSE(fs::exists(root / "core"));
    EXPECT_FALSE(fs::exists(root / "core.sha256"));
    EXPECT_FALSE(fs::exists(root / "core.next"));
    store.discardCore();
}

// While a lease is held in the local for the rest of the test, status reports running and the
// active configuration is still served. Commit is allowed, but rollback, a new stage and
// discardCore are refused with recovery errors. The committed files stay as they were.
TEST_F(RoutingStoreTransactions, WhileTheRoutingCoreRuns) {
    const Uuid id = store.stage(planA, 501, std::nullopt);
    const auto lease = store.acquireLease();
    EXPECT_TRUE(store.status(501).running);
    EXPECT_EQ(store.activeConfiguration(), planA.configurationData());
    EXPECT_EQ(systemRoutingErrorOf([&] { store.rollback(id, 501); }), SystemRoutingError::recovery);
    store.commit(id, 501);
    EXPECT_EQ(systemRoutingErrorOf([&] { store.stage(planB, 501, sha256Hex(planA.data())); }),
              SystemRoutingError::recovery);
    EXPECT_EQ(systemRoutingErrorOf([&] { store.discardCore(); }), SystemRoutingError::recovery);
    EXPECT_EQ(files(), (Files{planA.data(), planA.configurationData(), std::nullopt}));
}

}  // namespace
}  // namespace talvo
