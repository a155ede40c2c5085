#pragma once

#include <memory>
#include <stop_token>

#include "core/Bytes.hpp"
#include "core/ConfigurationJournal.hpp"
#include "core/ConfigurationJournalStore.hpp"
#include "core/ConfigurationRuntime.hpp"
#include "core/OperationGate.hpp"

namespace talvo {

// Carries out one change of the committed configuration as a journalled
// transaction, and finishes a change an earlier run left behind. The journal
// is written before the first lasting change and deleted only after the
// last; every step in between is either undone by a rollback or left in a
// journal that blocks later changes until recovery. A rollback, once started,
// runs to its end even when the user cancels.
//
// The transaction keeps no state between calls; the gate is shared with the
// user interface, which cancels through it. Calls block and belong on a
// worker thread. Every failure is a LifecycleFailure; the runtime's and the
// store's own errors never leave the transaction.
class ConfigurationTransaction {
public:
    ConfigurationTransaction(std::shared_ptr<ConfigurationRuntime> runtime,
                             std::shared_ptr<ConfigurationJournalStore> journals,
                             std::shared_ptr<OperationGate> gate);

    const std::shared_ptr<OperationGate>& gate() const noexcept { return gate_; }

    // Makes `candidate` the committed configuration. Returns when it is
    // committed and the journal is gone, or when it already was the committed
    // one. `stop` is the caller's cancellation; it is observed at the
    // cancellation points and handed to the runtime's waiting steps.
    void replace(const Bytes& candidate, std::stop_token stop);

    // Finishes or undoes a change left in the journal. Returns when no
    // journal is left. Recovery has no cancellation points; `stop` only
    // reaches the connection check of a committed journal.
    void recoverInterrupted(std::stop_token stop);

private:
    void cancellationPoint(const std::stop_token& stop, const Uuid& id) const;
    std::optional<ConfigurationJournal> load() const;
    void save(const std::optional<ConfigurationJournal>& journal) const;
    [[noreturn]] void rollBackAfterFailure(ConfigurationJournal& journal, bool causedByCancellation) const;
    void rollBack(ConfigurationJournal& journal) const;

    const std::shared_ptr<ConfigurationRuntime> runtime_;
    const std::shared_ptr<ConfigurationJournalStore> journals_;
    const std::shared_ptr<OperationGate> gate_;
};

}  // namespace talvo
