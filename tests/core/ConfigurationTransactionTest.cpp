#include "core/ConfigurationTransaction.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "core/Cancellation.hpp"
#include "tests/support/FakeConfigurationRuntime.hpp"
#include "tests/support/FakeJournalStore.hpp"
#include "tests/support/LifecycleTesting.hpp"

namespace talvo {
namespace {

using test::FakeConfigurationRuntime;
using test::FakeJournalStore;
using test::lifecycleErrorOf;
using Op = FakeConfigurationRuntime::Operation;
using Phase = ConfigurationJournal::Phase;
using Lines = std::vector<std::string>;

std::optional<Bytes> record(const std::optional<std::string>& text) {
    return text ? std::optional(bytesOf(*text)) : std::nullopt;
}

std::exception_ptr storeFailure() {
    return std::make_exception_ptr(std::runtime_error("keychain unavailable"));
}

ConfigurationJournal storedJournal(Phase phase, std::optional<std::string> previous = "old") {
    return {.version = 1,
            .operationID = Uuid::random(),
            .previous = record(previous),
            .candidate = bytesOf("new"),
            .phase = phase};
}

// A transaction over the two fakes, with the caller's cancellation.
struct Harness {
    explicit Harness(std::optional<std::string> active = "old")
        : runtime(std::make_shared<FakeConfigurationRuntime>(record(active))),
          journals(std::make_shared<FakeJournalStore>()),
          gate(std::make_shared<OperationGate>()),
          transaction(runtime, journals, gate) {}

    // The runtime calls other than reads of the committed record, as
    // "operation record".
    Lines calls() const {
        Lines lines;
        for (const auto& call : runtime->calls()) {
            if (call.operation != Op::activeConfiguration) {
                lines.push_back(std::string(name(call.operation)) + " " +
                                (call.record ? textOf(*call.record) : std::string("(none)")));
            }
        }
        return lines;
    }

    std::optional<std::string> active() const {
        return runtime->active ? std::optional(textOf(*runtime->active)) : std::nullopt;
    }

    std::optional<Phase> journalPhase() const {
        return journals->stored ? std::optional(journals->stored->phase) : std::nullopt;
    }

    bool gateIdle() const {
        try {
            gate->finish(gate->begin());
            return true;
        } catch (const LifecycleFailure&) {
            return false;
        }
    }

    std::shared_ptr<FakeConfigurationRuntime> runtime;
    std::shared_ptr<FakeJournalStore> journals;
    std::shared_ptr<OperationGate> gate;
    ConfigurationTransaction transaction;
    std::stop_source stop;
};

std::function<void(FakeConfigurationRuntime&, const std::optional<Bytes>&)> sets(std::optional<std::string> active) {
    return [active](FakeConfigurationRuntime& runtime, const std::optional<Bytes>&) { runtime.active = record(active); };
}

const auto doesNothing = [](FakeConfigurationRuntime&, const std::optional<Bytes>&) {};

const Lines fullRun = {"check new", "apply new", "checkConnection new", "commit new"};
const Lines committedHistory = {"prepared", "activating", "checking", "committing", "committed", "delete"};

struct ReplaceCase {
    const char* name;
    std::function<void(Harness&)> arrange;
    std::string candidate;
    std::optional<LifecycleError> thrown;
    std::optional<Phase> journalAfter;
    std::optional<std::string> activeAfter;
    Lines calls;
    Lines history;
};

TEST(ConfigurationTransaction, ReplaceOutcomes) {
    const auto nothing = [](Harness&) {};
    const auto firstInstallation = [](Harness& h) { h.runtime->active.reset(); };
    const auto applyFails = [](Harness& h) { h.runtime->fail(Op::apply, storeFailure()); };
    const std::optional<Phase> noJournal;

    const ReplaceCase cases[] = {
        {"commits a new candidate", nothing, "new", std::nullopt, noJournal, "new", fullRun, committedHistory},
        {"first installation", firstInstallation, "new", std::nullopt, noJournal, "new", fullRun, committedHistory},
        {"candidate already committed", nothing, "old", std::nullopt, noJournal, "old", {"check old"}, {}},

        // Refused before anything is read or checked.
        {"gate busy", [](Harness& h) { h.gate->begin(); }, "new", LifecycleError::busy, noJournal, "old", {}, {}},
        {"journal unreadable", [](Harness& h) { h.journals->failLoad(); }, "new", LifecycleError::journalUnavailable,
         noJournal, "old", {}, {}},
        {"journal already stored", [](Harness& h) { h.journals->stored = storedJournal(Phase::checking); }, "new",
         LifecycleError::recoveryRequired, Phase::checking, "old", {}, {}},
        {"stored journal is reported before an empty candidate",
         [](Harness& h) { h.journals->stored = storedJournal(Phase::prepared); }, "", LifecycleError::recoveryRequired,
         Phase::prepared, "old", {}, {}},
        {"empty candidate", nothing, "", LifecycleError::invalidRequest, noJournal, "old", {}, {}},

        // Failures before the journal leave nothing behind.
        {"committed record unreadable",
         [](Harness& h) { h.runtime->fail(Op::activeConfiguration, storeFailure(), 1); }, "new",
         LifecycleError::configurationFailed, noJournal, "old", {}, {}},
        {"check refuses with its own error", [](Harness& h) { h.runtime->fail(Op::check, storeFailure()); }, "new",
         LifecycleError::configurationFailed, noJournal, "old", {"check new"}, {}},
        {"check reports busy",
         [](Harness& h) {
             h.runtime->fail(Op::check, std::make_exception_ptr(LifecycleFailure(LifecycleError::busy)));
         },
         "new", LifecycleError::busy, noJournal, "old", {"check new"}, {}},
        {"task cancelled during check",
         [](Harness& h) {
             h.runtime->script(Op::check, [&h](auto&, auto&) {
                 h.stop.request_stop();
                 throw TaskCancelled();
             });
         },
         "new", LifecycleError::cancelled, noJournal, "old", {"check new"}, {}},
        {"gate cancelled during a check that passes",
         [](Harness& h) { h.runtime->script(Op::check, [&h](auto&, auto&) { h.gate->cancel(); }); }, "new",
         LifecycleError::cancelled, noJournal, "old", {"check new"}, {}},
        {"cancelled before the check", [](Harness& h) { h.stop.request_stop(); }, "new", LifecycleError::cancelled,
         noJournal, "old", {}, {}},
        {"first save fails", [](Harness& h) { h.journals->failSave(Phase::prepared); }, "new",
         LifecycleError::journalUnavailable, noJournal, "old", {"check new"}, {"prepared (failed)"}},

        // Stage A: the journal exists but nothing has changed; it is deleted.
        {"committed record changes before activation", [](Harness& h) { h.runtime->script(Op::check, sets("other")); },
         "new", LifecycleError::recoveryRequired, noJournal, "other", {"check new"}, {"prepared", "delete"}},
        {"save of activating fails", [](Harness& h) { h.journals->failSave(Phase::activating); }, "new",
         LifecycleError::journalUnavailable, noJournal, "old", {"check new"},
         {"prepared", "activating (failed)", "delete"}},
        {"stage A failure whose deletion fails",
         [](Harness& h) {
             h.runtime->script(Op::check, sets("other"));
             h.journals->failDelete();
         },
         "new", LifecycleError::journalUnavailable, Phase::prepared, "other", {"check new"},
         {"prepared", "delete (failed)"}},

        // Stage B: every failure rolls back to the previous record.
        {"apply fails", applyFails, "new", LifecycleError::configurationFailed, noJournal, "old",
         {"check new", "apply new", "restore old", "checkConnection old"},
         {"prepared", "activating", "restoring", "delete"}},
        {"apply fails on a first installation",
         [&](Harness& h) {
             firstInstallation(h);
             applyFails(h);
         },
         "new", LifecycleError::configurationFailed, noJournal, std::nullopt,
         {"check new", "apply new", "restore (none)"}, {"prepared", "activating", "restoring", "delete"}},
        {"user cancels the administrator prompt during apply",
         [](Harness& h) {
             h.runtime->script(Op::apply, [&h](auto&, auto&) {
                 h.gate->cancel();
                 h.stop.request_stop();
                 throw LifecycleFailure(LifecycleError::cancelled);
             });
         },
         "new", LifecycleError::cancelled, noJournal, "old",
         {"check new", "apply new", "restore old", "checkConnection old"},
         {"prepared", "activating", "restoring", "delete"}},
        {"task cancelled during apply",
         [](Harness& h) {
             h.runtime->script(Op::apply, [&h](auto&, auto&) {
                 h.stop.request_stop();
                 throw TaskCancelled();
             });
         },
         "new", LifecycleError::cancelled, noJournal, "old",
         {"check new", "apply new", "restore old", "checkConnection old"},
         {"prepared", "activating", "restoring", "delete"}},
        {"gate cancelled during an apply that succeeds",
         [](Harness& h) { h.runtime->script(Op::apply, [&h](auto&, auto&) { h.gate->cancel(); }); }, "new",
         LifecycleError::cancelled, noJournal, "old", {"check new", "apply new", "restore old", "checkConnection old"},
         {"prepared", "activating", "restoring", "delete"}},
        {"save of checking fails", [](Harness& h) { h.journals->failSave(Phase::checking); }, "new",
         LifecycleError::configurationFailed, noJournal, "old",
         {"check new", "apply new", "restore old", "checkConnection old"},
         {"prepared", "activating", "checking (failed)", "restoring", "delete"}},
        {"connection check of the candidate fails",
         [](Harness& h) { h.runtime->fail(Op::checkConnection, storeFailure(), 1); }, "new",
         LifecycleError::configurationFailed, noJournal, "old",
         {"check new", "apply new", "checkConnection new", "restore old", "checkConnection old"},
         {"prepared", "activating", "checking", "restoring", "delete"}},
        {"commit fails", [](Harness& h) { h.runtime->fail(Op::commit, storeFailure()); }, "new",
         LifecycleError::configurationFailed, noJournal, "old",
         {"check new", "apply new", "checkConnection new", "commit new", "restore old", "checkConnection old"},
         {"prepared", "activating", "checking", "committing", "restoring", "delete"}},
        {"commit does not read back", [](Harness& h) { h.runtime->script(Op::commit, doesNothing); }, "new",
         LifecycleError::configurationFailed, noJournal, "old",
         {"check new", "apply new", "checkConnection new", "commit new", "restore old", "checkConnection old"},
         {"prepared", "activating", "checking", "committing", "restoring", "delete"}},
        {"save of committed fails after the commit", [](Harness& h) { h.journals->failSave(Phase::committed); }, "new",
         LifecycleError::configurationFailed, noJournal, "old",
         {"check new", "apply new", "checkConnection new", "commit new", "restore old", "checkConnection old"},
         {"prepared", "activating", "checking", "committing", "committed (failed)", "restoring", "delete"}},

        // The candidate is committed; only the journal's deletion failed.
        {"final deletion fails", [](Harness& h) { h.journals->failDelete(); }, "new",
         LifecycleError::journalUnavailable, Phase::committed, "new", fullRun,
         {"prepared", "activating", "checking", "committing", "committed", "delete (failed)"}},

        // Rollbacks that cannot finish leave the journal for recovery.
        {"committed record changes during the connection check",
         [](Harness& h) { h.runtime->script(Op::checkConnection, sets("other"), 1); }, "new",
         LifecycleError::configurationRollbackFailed, Phase::restoring, "other",
         {"check new", "apply new", "checkConnection new"}, {"prepared", "activating", "checking", "restoring"}},
        {"restore fails",
         [&](Harness& h) {
             applyFails(h);
             h.runtime->fail(Op::restore, storeFailure());
         },
         "new", LifecycleError::configurationRollbackFailed, Phase::restoring, "old",
         {"check new", "apply new", "restore old"}, {"prepared", "activating", "restoring"}},
        {"restore does not read back",
         [](Harness& h) {
             h.journals->failSave(Phase::committed);
             h.runtime->script(Op::restore, doesNothing);
         },
         "new", LifecycleError::configurationRollbackFailed, Phase::restoring, "new",
         {"check new", "apply new", "checkConnection new", "commit new", "restore old"},
         {"prepared", "activating", "checking", "committing", "committed (failed)", "restoring"}},
        {"connection check of the restored record fails",
         [&](Harness& h) {
             applyFails(h);
             h.runtime->fail(Op::checkConnection, storeFailure());
         },
         "new", LifecycleError::configurationRollbackFailed, Phase::restoring, "old",
         {"check new", "apply new", "restore old", "checkConnection old"}, {"prepared", "activating", "restoring"}},
        {"save of restoring fails",
         [&](Harness& h) {
             applyFails(h);
             h.journals->failSave(Phase::restoring);
         },
         "new", LifecycleError::configurationRollbackFailed, Phase::activating, "old", {"check new", "apply new"},
         {"prepared", "activating", "restoring (failed)"}},
        {"rollback's deletion fails",
         [&](Harness& h) {
             applyFails(h);
             h.journals->failDelete();
         },
         "new", LifecycleError::configurationRollbackFailed, Phase::restoring, "old",
         {"check new", "apply new", "restore old", "checkConnection old"},
         {"prepared", "activating", "restoring", "delete (failed)"}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        c.arrange(h);
        const bool gateHeldByTest = !h.gateIdle();
        EXPECT_EQ(lifecycleErrorOf([&] { h.transaction.replace(bytesOf(c.candidate), h.stop.get_token()); }),
                  c.thrown);
        EXPECT_EQ(h.journalPhase(), c.journalAfter);
        EXPECT_EQ(h.active(), c.activeAfter);
        EXPECT_EQ(h.calls(), c.calls);
        EXPECT_EQ(h.journals->history(), c.history);
        EXPECT_EQ(h.gateIdle(), !gateHeldByTest) << "the operation always finishes at the gate";
    }
}

TEST(ConfigurationTransaction, JournalNamesTheGateOperationAndBothRecords) {
    Harness h;
    h.runtime->script(Op::apply, [&h](auto&, auto&) {
        ASSERT_TRUE(h.journals->stored);
        const ConfigurationJournal& journal = *h.journals->stored;
        EXPECT_EQ(journal.version, 1);
        EXPECT_EQ(journal.previous, bytesOf("old"));
        EXPECT_EQ(journal.candidate, bytesOf("new"));
        EXPECT_EQ(journal.phase, Phase::activating);
        EXPECT_EQ(lifecycleErrorOf([&] { h.gate->check(journal.operationID); }), std::nullopt);
    });
    h.transaction.replace(bytesOf("new"), h.stop.get_token());
    EXPECT_EQ(h.active(), "new");
}

TEST(ConfigurationTransaction, RollbackRunsWithATokenThatNeverStops) {
    Harness h;
    h.runtime->script(Op::apply, [&h](auto&, auto&) {
        h.gate->cancel();
        h.stop.request_stop();
        throw LifecycleFailure(LifecycleError::cancelled);
    });
    EXPECT_EQ(lifecycleErrorOf([&] { h.transaction.replace(bytesOf("new"), h.stop.get_token()); }),
              LifecycleError::cancelled);

    for (const auto& call : h.runtime->calls()) {
        if (call.operation == Op::check || call.operation == Op::apply) {
            EXPECT_TRUE(call.stopPossible) << name(call.operation) << " gets the caller's token";
        } else if (call.operation == Op::restore || call.operation == Op::checkConnection) {
            EXPECT_FALSE(call.stopPossible) << name(call.operation) << " is part of the rollback";
        }
    }
    EXPECT_EQ(h.active(), "old");
}

TEST(ConfigurationTransaction, SecondOperationOnTheSameGateIsBusy) {
    Harness h;
    std::optional<LifecycleError> nestedReplace;
    std::optional<LifecycleError> nestedRecover;
    h.runtime->script(Op::check, [&](auto&, auto&) {
        nestedReplace = lifecycleErrorOf([&] { h.transaction.replace(bytesOf("other"), {}); });
        nestedRecover = lifecycleErrorOf([&] { h.transaction.recoverInterrupted({}); });
    });
    h.transaction.replace(bytesOf("new"), h.stop.get_token());
    EXPECT_EQ(nestedReplace, LifecycleError::busy);
    EXPECT_EQ(nestedRecover, LifecycleError::busy);
    EXPECT_EQ(h.active(), "new");
    EXPECT_TRUE(h.gateIdle());
}

TEST(ConfigurationTransaction, JournalLeftByAFailedDeletionBlocksUntilRecovered) {
    Harness h;
    h.journals->failDelete();
    EXPECT_EQ(lifecycleErrorOf([&] { h.transaction.replace(bytesOf("new"), h.stop.get_token()); }),
              LifecycleError::journalUnavailable);
    EXPECT_EQ(h.journalPhase(), Phase::committed);
    EXPECT_EQ(lifecycleErrorOf([&] { h.transaction.replace(bytesOf("newer"), h.stop.get_token()); }),
              LifecycleError::recoveryRequired);

    h.journals->failDelete(false);
    h.transaction.recoverInterrupted(h.stop.get_token());
    EXPECT_EQ(h.journalPhase(), std::nullopt);
    EXPECT_EQ(h.calls().back(), "checkConnection new");
    EXPECT_EQ(h.active(), "new");

    h.transaction.replace(bytesOf("newer"), h.stop.get_token());
    EXPECT_EQ(h.active(), "newer");
}

struct RecoverCase {
    const char* name;
    std::optional<ConfigurationJournal> stored;
    std::function<void(Harness&)> arrange;
    std::optional<std::string> activeBefore;
    std::optional<LifecycleError> thrown;
    std::optional<Phase> journalAfter;
    std::optional<std::string> activeAfter;
    Lines calls;
    Lines history;
};

TEST(ConfigurationTransaction, RecoverOutcomes) {
    const auto nothing = [](Harness&) {};
    auto versionTwo = storedJournal(Phase::activating);
    versionTwo.version = 2;
    auto emptyCandidate = storedJournal(Phase::activating);
    emptyCandidate.candidate.clear();
    const Lines rolledBack = {"restore old", "checkConnection old"};
    const Lines rollbackHistory = {"restoring", "delete"};

    const RecoverCase cases[] = {
        {"no journal", std::nullopt, nothing, "old", std::nullopt, std::nullopt, "old", {}, {}},
        {"journal unreadable", storedJournal(Phase::checking), [](Harness& h) { h.journals->failLoad(); }, "new",
         LifecycleError::journalUnavailable, Phase::checking, "new", {}, {}},
        {"gate busy", storedJournal(Phase::checking), [](Harness& h) { h.gate->begin(); }, "new",
         LifecycleError::busy, Phase::checking, "new", {}, {}},
        {"version 2 is kept", versionTwo, nothing, "new", LifecycleError::recoveryRequired, Phase::activating, "new",
         {}, {}},
        {"empty candidate is kept", emptyCandidate, nothing, "new", LifecycleError::recoveryRequired,
         Phase::activating, "new", {}, {}},

        {"prepared is deleted without the runtime", storedJournal(Phase::prepared), nothing, "old", std::nullopt,
         std::nullopt, "old", {}, {"delete"}},
        {"prepared whose deletion fails", storedJournal(Phase::prepared),
         [](Harness& h) { h.journals->failDelete(); }, "old", LifecycleError::journalUnavailable, Phase::prepared,
         "old", {}, {"delete (failed)"}},

        {"committed with the candidate in force", storedJournal(Phase::committed), nothing, "new", std::nullopt,
         std::nullopt, "new", {"checkConnection new"}, {"delete"}},
        {"committed with another record in force", storedJournal(Phase::committed), nothing, "old",
         LifecycleError::recoveryRequired, Phase::committed, "old", {}, {}},
        {"committed whose committed record is unreadable", storedJournal(Phase::committed),
         [](Harness& h) { h.runtime->fail(Op::activeConfiguration, storeFailure()); }, "new",
         LifecycleError::recoveryRequired, Phase::committed, "new", {}, {}},
        {"committed whose connection check fails", storedJournal(Phase::committed),
         [](Harness& h) { h.runtime->fail(Op::checkConnection, storeFailure()); }, "new",
         LifecycleError::recoveryRequired, Phase::committed, "new", {"checkConnection new"}, {}},
        {"committed whose connection check is cancelled", storedJournal(Phase::committed),
         [](Harness& h) { h.stop.request_stop(); }, "new", LifecycleError::recoveryRequired, Phase::committed, "new",
         {"checkConnection new"}, {}},
        {"committed whose deletion fails", storedJournal(Phase::committed),
         [](Harness& h) { h.journals->failDelete(); }, "new", LifecycleError::journalUnavailable, Phase::committed,
         "new", {"checkConnection new"}, {"delete (failed)"}},

        {"activating with the candidate in force", storedJournal(Phase::activating), nothing, "new", std::nullopt,
         std::nullopt, "old", rolledBack, rollbackHistory},
        {"activating with the previous record in force", storedJournal(Phase::activating), nothing, "old",
         std::nullopt, std::nullopt, "old", rolledBack, rollbackHistory},
        {"checking", storedJournal(Phase::checking), nothing, "new", std::nullopt, std::nullopt, "old", rolledBack,
         rollbackHistory},
        {"committing", storedJournal(Phase::committing), nothing, "new", std::nullopt, std::nullopt, "old",
         rolledBack, rollbackHistory},
        {"restoring", storedJournal(Phase::restoring), nothing, "new", std::nullopt, std::nullopt, "old", rolledBack,
         rollbackHistory},
        {"interrupted first installation", storedJournal(Phase::activating, std::nullopt), nothing, std::nullopt,
         std::nullopt, std::nullopt, std::nullopt, {"restore (none)"}, rollbackHistory},
        {"rollback ignores a cancelled caller", storedJournal(Phase::checking),
         [](Harness& h) { h.stop.request_stop(); }, "new", std::nullopt, std::nullopt, "old", rolledBack,
         rollbackHistory},
        {"neither record in force", storedJournal(Phase::checking), nothing, "other",
         LifecycleError::recoveryRequired, Phase::checking, "other", {}, {}},
        {"committed record unreadable", storedJournal(Phase::checking),
         [](Harness& h) { h.runtime->fail(Op::activeConfiguration, storeFailure()); }, "new",
         LifecycleError::recoveryRequired, Phase::checking, "new", {}, {}},
        {"rollback fails", storedJournal(Phase::checking),
         [](Harness& h) { h.runtime->fail(Op::restore, storeFailure()); }, "new",
         LifecycleError::configurationRollbackFailed, Phase::restoring, "new", {"restore old"}, {"restoring"}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.activeBefore);
        h.journals->stored = c.stored;
        c.arrange(h);
        const bool gateHeldByTest = !h.gateIdle();
        EXPECT_EQ(lifecycleErrorOf([&] { h.transaction.recoverInterrupted(h.stop.get_token()); }), c.thrown);
        EXPECT_EQ(h.journalPhase(), c.journalAfter);
        EXPECT_EQ(h.active(), c.activeAfter);
        EXPECT_EQ(h.calls(), c.calls);
        EXPECT_EQ(h.journals->history(), c.history);
        EXPECT_EQ(h.gateIdle(), !gateHeldByTest);
    }
}

}  // namespace
}  // namespace talvo
