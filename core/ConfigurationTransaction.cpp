#include "core/ConfigurationTransaction.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "core/Cancellation.hpp"
#include "core/LifecycleError.hpp"

namespace talvo {
namespace {

using Phase = ConfigurationJournal::Phase;

[[noreturn]] void fail(LifecycleError error) {
    throw LifecycleFailure(error);
}

// The case the caller sees for a failure inside the transaction: a
// cancellation stays one, a lifecycle case stays itself, everything else
// (the runtime's own errors) is a configuration that did not take.
LifecycleError mapped(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TaskCancelled&) {
        return LifecycleError::cancelled;
    } catch (const LifecycleFailure& lifecycle) {
        return lifecycle.error();
    } catch (...) {
        return LifecycleError::configurationFailed;
    }
}

bool isCancellation(const std::exception_ptr& failure) {
    return mapped(failure) == LifecycleError::cancelled;
}

// Ends the gate's operation on every way out of replace and recover, after
// any rollback has ended.
class GateAdmission {
public:
    explicit GateAdmission(OperationGate& gate) : gate_(gate), id_(gate.begin()) {}
    ~GateAdmission() { gate_.finish(id_); }
    GateAdmission(const GateAdmission&) = delete;
    GateAdmission& operator=(const GateAdmission&) = delete;

    const Uuid& id() const noexcept { return id_; }

private:
    OperationGate& gate_;
    const Uuid id_;
};

}  // namespace

ConfigurationTransaction::ConfigurationTransaction(std::shared_ptr<ConfigurationRuntime> runtime,
                                                   std::shared_ptr<ConfigurationJournalStore> journals,
                                                   std::shared_ptr<OperationGate> gate)
    : runtime_(std::move(runtime)), journals_(std::move(journals)), gate_(std::move(gate)) {
    if (!runtime_ || !journals_ || !gate_) {
        throw std::invalid_argument("configuration transaction needs a runtime, a journal store and a gate");
    }
}

void ConfigurationTransaction::cancellationPoint(const std::stop_token& stop, const Uuid& id) const {
    throwIfCancelled(stop);
    gate_->check(id);
}

std::optional<ConfigurationJournal> ConfigurationTransaction::load() const {
    try {
        return journals_->load();
    } catch (...) {
        fail(LifecycleError::journalUnavailable);
    }
}

void ConfigurationTransaction::save(const std::optional<ConfigurationJournal>& journal) const {
    try {
        journals_->save(journal);
    } catch (...) {
        fail(LifecycleError::journalUnavailable);
    }
}

void ConfigurationTransaction::replace(const Bytes& candidate, std::stop_token stop) {
    const GateAdmission admission(*gate_);
    const Uuid& id = admission.id();

    if (load()) {
        fail(LifecycleError::recoveryRequired);
    }
    if (candidate.empty()) {
        fail(LifecycleError::invalidRequest);
    }

    // Checked before any journal exists, so a candidate the check refuses
    // leaves nothing behind.
    std::optional<Bytes> previous;
    try {
        previous = runtime_->activeConfiguration();
        cancellationPoint(stop, id);
        runtime_->check(candidate, stop);
        cancellationPoint(stop, id);
    } catch (...) {
        fail(mapped(std::current_exception()));
    }
    if (previous == candidate) {
        return;
    }

    ConfigurationJournal journal{
        .version = 1,
        .operationID = id,
        .previous = previous,
        .candidate = candidate,
        .phase = Phase::prepared,
    };
    save(journal);

    // Nothing has changed yet: a failure deletes the journal again.
    try {
        cancellationPoint(stop, id);
        if (runtime_->activeConfiguration() != previous) {
            fail(LifecycleError::recoveryRequired);
        }
        journal.phase = Phase::activating;
        save(journal);
    } catch (...) {
        const LifecycleError error = mapped(std::current_exception());
        save(std::nullopt);
        fail(error);
    }

    // From here on the service may have changed; even a failed apply may have
    // written part of the candidate, so every failure rolls back.
    try {
        runtime_->apply(candidate, stop);

        cancellationPoint(stop, id);
        journal.phase = Phase::checking;
        save(journal);

        runtime_->checkConnection(candidate, stop);

        cancellationPoint(stop, id);
        if (runtime_->activeConfiguration() != previous) {
            fail(LifecycleError::recoveryRequired);
        }
        journal.phase = Phase::committing;
        save(journal);

        runtime_->commit(candidate);
        if (runtime_->activeConfiguration() != candidate) {
            fail(LifecycleError::configurationFailed);
        }

        // A failed save here leaves the stored journal in "committing", which
        // recovery would roll back; rolling back now keeps both in step.
        journal.phase = Phase::committed;
        save(journal);
    } catch (...) {
        rollBackAfterFailure(journal, isCancellation(std::current_exception()));
    }

    // The candidate is committed; a journal left here in "committed" only
    // asks recovery to check the connection and delete it.
    save(std::nullopt);
}

void ConfigurationTransaction::rollBackAfterFailure(ConfigurationJournal& journal, bool causedByCancellation) const {
    // The rollback runs on this thread with a token that never stops, which
    // is what a detached task awaited without a cancellation handler gives:
    // neither the caller's token nor the gate's flag can cut it short.
    try {
        rollBack(journal);
    } catch (...) {
        fail(LifecycleError::configurationRollbackFailed);
    }
    fail(causedByCancellation ? LifecycleError::cancelled : LifecycleError::configurationFailed);
}

void ConfigurationTransaction::rollBack(ConfigurationJournal& journal) const {
    journal.phase = Phase::restoring;
    save(journal);

    const std::optional<Bytes> active = runtime_->activeConfiguration();
    if (active != journal.previous && active != journal.candidate) {
        fail(LifecycleError::recoveryRequired);
    }

    const std::stop_token uninterruptible;
    runtime_->restore(journal.previous, uninterruptible);
    if (runtime_->activeConfiguration() != journal.previous) {
        fail(LifecycleError::configurationRollbackFailed);
    }
    if (journal.previous) {
        runtime_->checkConnection(*journal.previous, uninterruptible);
    }
    save(std::nullopt);
}

void ConfigurationTransaction::recoverInterrupted(std::stop_token stop) {
    const GateAdmission admission(*gate_);

    std::optional<ConfigurationJournal> stored = load();
    if (!stored) {
        return;
    }
    ConfigurationJournal& journal = *stored;
    if (journal.version != 1 || journal.candidate.empty()) {
        fail(LifecycleError::recoveryRequired);
    }

    switch (journal.phase) {
        case Phase::prepared:
            save(std::nullopt);
            return;

        case Phase::committed:
            try {
                if (runtime_->activeConfiguration() != journal.candidate) {
                    fail(LifecycleError::recoveryRequired);
                }
                runtime_->checkConnection(journal.candidate, stop);
            } catch (...) {
                fail(LifecycleError::recoveryRequired);
            }
            save(std::nullopt);
            return;

        case Phase::activating:
        case Phase::checking:
        case Phase::committing:
        case Phase::restoring: {
            std::optional<Bytes> active;
            try {
                active = runtime_->activeConfiguration();
            } catch (...) {
                fail(LifecycleError::recoveryRequired);
            }
            if (active != journal.previous && active != journal.candidate) {
                fail(LifecycleError::recoveryRequired);
            }
            try {
                rollBack(journal);
            } catch (...) {
                fail(LifecycleError::configurationRollbackFailed);
            }
            return;
        }
    }
}

}  // namespace talvo
