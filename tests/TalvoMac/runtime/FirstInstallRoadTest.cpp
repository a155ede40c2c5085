/*
 * Drives ConfigurationTransaction over the scripted runtime fixture and the private journal file
 * through a first installation, its rollbacks and recovery after an interrupted run. Each replace
 * saves journal phases in order through the journal store, and a journal that outlives its
 * operation blocks further replaces until recoverInterrupted has settled it. The tests read back
 * the private files (transaction.json, config.json, receipt.json), the active keychain item and
 * the perform calls the scripted system recorded to tell which state the machine ended in.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TalvoMac/runtime/NativeJournalStore.hpp"
#include "core/ConfigurationTransaction.hpp"
#include "core/LifecycleError.hpp"
#include "tests/TalvoMac/runtime/RuntimeFixture.hpp"
#include "tests/support/LifecycleTesting.hpp"

namespace talvo {
namespace {

using Phase = ConfigurationJournal::Phase;

// The journal store of the private directory, remembering every phase saved.
class RecordingJournalStore : public NativeJournalStore {
public:
    using NativeJournalStore::NativeJournalStore;
    // Saves first and records only after, so a save that throws leaves no phase in the list; a
    // nullopt journal is a deletion and is recorded as "deleted".
    void save(const std::optional<ConfigurationJournal>& journal) override {
        NativeJournalStore::save(journal);
        phases.push_back(journal ? std::string(ConfigurationJournal::name(journal->phase)) : "deleted");
    }
    std::vector<std::string> phases;
};

// The configuration transaction over the runtime and the private journal,
// with the machine scripted: the road of an installation and its rollbacks.
class FirstInstallRoadTest : public test::RuntimeTest {
protected:
    // Returns the LifecycleError that replace raised as a LifecycleFailure, or nullopt when it
    // finished; the second argument is left empty.
    std::optional<LifecycleError> replace(const Bytes& candidate) {
        return test::failureCase<LifecycleFailure>([&] { transaction.replace(candidate, {}); });
    }

    // The transaction below holds this same store, so phases shows every save the transaction
    // makes.
    const std::shared_ptr<RecordingJournalStore> journals = std::make_shared<RecordingJournalStore>(files);
    ConfigurationTransaction transaction{runtime, journals, std::make_shared<OperationGate>()};
};

TEST_F(FirstInstallRoadTest, AFirstInstallationCommitsTheRecordAndDeletesTheJournal) {
    // ASSERT stops the test if the background service cannot be installed, since every later check
    // depends on it.
    ASSERT_TRUE(runtime->installBackground({}));
    EXPECT_EQ(replace(record), std::nullopt);

    // A clean first install passes six saves, prepared through committed, and then deletes the
    // journal, so transaction.json is gone afterwards.
    EXPECT_EQ(journals->phases,
              (std::vector<std::string>{"prepared", "activating", "checking", "committing", "committed", "deleted"}));
    EXPECT_EQ(file("transaction.json"), std::nullopt);
    EXPECT_EQ(activeItem(), record);
    EXPECT_EQ(file("config.json"), textOf(test::configOf(record)));
    // The receipt's hash is of the exact config text written to config.json, tying the two
    // together.
    EXPECT_EQ(runtime->readReceipt()->configurationHash, sha256Hex(test::configOf(record)));
    EXPECT_EQ(runtime->lastNetworkReport()->state, NetworkReadinessReport::State::ready);
    EXPECT_EQ(runtime->failureDetail(), std::nullopt);

    // The same codes again change nothing and write no journal.
    journals->phases.clear();
    EXPECT_EQ(replace(record), std::nullopt);
    EXPECT_TRUE(journals->phases.empty());
}

TEST_F(FirstInstallRoadTest, AWrongExitRollsAFirstInstallationBackToNothing) {
    ASSERT_TRUE(runtime->installBackground({}));
    system->probes = {{{0, "198.18.0.9", true}, 1}};
    EXPECT_EQ(replace(record), LifecycleError::configurationFailed);

    EXPECT_EQ(file("transaction.json"), std::nullopt);
    EXPECT_EQ(file("config.json"), std::nullopt);
    EXPECT_EQ(activeItem(), std::nullopt);
    EXPECT_FALSE(runtime->readReceipt()->serviceOwned);
    // Start, then restart, then stop: a rollback to nothing ends by stopping the service rather
    // than restoring an older configuration.
    EXPECT_EQ(system->callsOf("perform"),
              (std::vector<std::string>{"perform start", "perform restart", "perform stop"}));
    EXPECT_EQ(
        runtime->failureDetail(),
        "检查连接：检测到的出口 IP 与接入码不符。若正在换码，将恢复原配置；请联系服务方核查。错误编号 QTX-M102。");

    // The retry is no unknown registration: a stopped daemon's list reads
    // "not found".
    system->approvalStatuses = {ServiceStatus::notFound};
    system->probes = {{{0, "198.18.0.1", true}, 1}};
    ASSERT_TRUE(runtime->installBackground({}));
    EXPECT_EQ(replace(record), std::nullopt);
    EXPECT_EQ(activeItem(), record);
}

TEST_F(FirstInstallRoadTest, ARollbackToNothingStoppedBeforeTheJournalWasDeletedRecovers) {
    // The process ends after the rollback disowned the service and before
    // the journal was deleted; the stop kept the daemon's property list.
    class JournalOutlivesRollback : public NativeJournalStore {
    public:
        using NativeJournalStore::NativeJournalStore;
        // Only the final deletion (a nullopt journal) throws, standing for a process killed before
        // transaction.json was removed; every earlier phase is saved as usual.
        void save(const std::optional<ConfigurationJournal>& journal) override {
            if (!journal) {
                throw std::runtime_error("killed");
            }
            NativeJournalStore::save(journal);
        }
    };
    ASSERT_TRUE(runtime->installBackground({}));
    system->daemonPlist = true;
    system->probes = {{{0, "198.18.0.9", true}, 1}};
    ConfigurationTransaction killed{runtime, std::make_shared<JournalOutlivesRollback>(files),
                                    std::make_shared<OperationGate>()};
    EXPECT_EQ(test::failureCase<LifecycleFailure>([&] { killed.replace(record, {}); }),
              LifecycleError::configurationRollbackFailed);
    // Everything but the journal is already rolled back: the receipt no longer owns the service,
    // and neither config.json nor the active item exists.
    ASSERT_EQ(file("receipt.json"), R"({"schema":1,"serviceOwned":false})");
    ASSERT_EQ(file("config.json"), std::nullopt);
    ASSERT_EQ(activeItem(), std::nullopt);
    // The journal left on disk sits at restoring, and while it does, replace refuses with
    // recoveryRequired.
    ASSERT_EQ(NativeJournalStore(files).load()->phase, Phase::restoring);
    EXPECT_EQ(replace(record), LifecycleError::recoveryRequired);

    system->clearCalls();
    // Recovery finishes the rollback with a single stop and deletes the journal, after which a
    // normal install works again.
    EXPECT_NO_THROW(transaction.recoverInterrupted({}));
    EXPECT_EQ(system->callsOf("perform"), std::vector<std::string>{"perform stop"});
    EXPECT_EQ(file("transaction.json"), std::nullopt);

    system->approvalStatuses = {ServiceStatus::notFound};
    system->probes = {{{0, "198.18.0.1", true}, 1}};
    ASSERT_TRUE(runtime->installBackground({}));
    EXPECT_EQ(replace(record), std::nullopt);
    EXPECT_EQ(activeItem(), record);
}

TEST_F(FirstInstallRoadTest, ADismissedPromptRollsBackWithoutASecondPrompt) {
    install(record);
    const Bytes second = test::recordOf(test::codesFor("other.talvo.net", "198.18.0.1"));
    system->listeners[7890] = {"42|Mon 10:00 core"};
    // perform fails as cancelled, as a dismissed prompt would; replace then reports cancelled with
    // only the one restart recorded, and the previous record, config and journal state come back
    // without a second perform.
    system->fail("perform", std::make_exception_ptr(LifecycleFailure(LifecycleError::cancelled)), 1);

    EXPECT_EQ(replace(second), LifecycleError::cancelled);
    EXPECT_EQ(system->callsOf("perform"), std::vector<std::string>{"perform restart"});
    EXPECT_EQ(activeItem(), record);
    EXPECT_EQ(file("config.json"), textOf(test::configOf(record)));
    EXPECT_EQ(runtime->cancelledActivation(), std::nullopt);
    EXPECT_EQ(file("transaction.json"), std::nullopt);
}

TEST_F(FirstInstallRoadTest, AJournalLeftBehindBlocksChangesUntilRecovered) {
    install(record);
    const Bytes second = test::recordOf(test::codesFor("other.talvo.net", "198.18.0.1"));
    // A change that stopped after writing the candidate, as a killed process
    // leaves it.
    NativeJournalStore(files).save(ConfigurationJournal{.version = 1,
                                                        .operationID = Uuid::random(),
                                                        .previous = record,
                                                        .candidate = second,
                                                        .phase = Phase::checking});
    // config.json and the owned receipt already show the candidate, matching a process stopped in
    // the checking phase.
    put("config.json", test::configOf(second));
    writeOwnedReceipt(test::configOf(second));

    EXPECT_EQ(replace(second), LifecycleError::recoveryRequired);
    // Recovery restores the previous record's config, receipt hash and active item and deletes the
    // journal; only then does a replace to second succeed.
    transaction.recoverInterrupted({});
    EXPECT_EQ(file("transaction.json"), std::nullopt);
    EXPECT_EQ(file("config.json"), textOf(test::configOf(record)));
    EXPECT_EQ(runtime->readReceipt()->configurationHash, sha256Hex(test::configOf(record)));
    EXPECT_EQ(activeItem(), record);
    EXPECT_EQ(replace(second), std::nullopt);
}

}  // namespace
}  // namespace talvo
