/*
 * Stands in for the configuration runtime. Each operation is logged with its argument and whether
 * it could be cancelled, then runs a script a test set for it, if any. Scripts are keyed by
 * operation and occurrence number, counted from 1, with occurrence 0 meaning every call not
 * matched exactly. An operation without a script falls back to its default: check, apply and
 * checkConnection only honour cancellation, commit stores the candidate as active, and restore
 * checks cancellation and then puts back the previous value.
 */
#include "tests/support/FakeConfigurationRuntime.hpp"

#include <algorithm>

#include "core/Cancellation.hpp"

namespace talvo::test {

void FakeConfigurationRuntime::script(Operation operation, Action action, int occurrence) {
    // A later script for the same operation and occurrence replaces the earlier one.
    scripts_[{operation, occurrence}] = std::move(action);
}

void FakeConfigurationRuntime::fail(Operation operation, std::exception_ptr error, int occurrence) {
    // The same stored exception is rethrown every time that occurrence runs.
    script(
        operation, [error](FakeConfigurationRuntime&, const std::optional<Bytes>&) { std::rethrow_exception(error); },
        occurrence);
}

std::vector<FakeConfigurationRuntime::Operation> FakeConfigurationRuntime::operations() const {
    // Reads of the active configuration are left out, so tests see only the steps that change
    // something.
    std::vector<Operation> out;
    for (const Call& call : calls_) {
        if (call.operation != Operation::activeConfiguration) {
            out.push_back(call.operation);
        }
    }
    return out;
}

bool FakeConfigurationRuntime::record(Operation operation, const std::optional<Bytes>& argument,
                                      const std::stop_token& stop) {
    // The call is logged before counting, so the count includes it: the first check is occurrence
    // 1.
    calls_.push_back({operation, argument, stop.stop_possible()});
    const auto occurrence =
        int(std::count_if(calls_.begin(), calls_.end(), [&](const Call& call) { return call.operation == operation; }));
    auto found = scripts_.find({operation, occurrence});
    // An exact occurrence wins over 0. With scripts for {check, 2} and {check, 0}, the second
    // check runs the first script, and the first and third checks run the 0 script.
    if (found == scripts_.end()) {
        found = scripts_.find({operation, 0});
    }
    if (found == scripts_.end()) {
        return false;
    }
    // The script gets the runtime itself, so it can change active or other state.
    found->second(*this, argument);
    return true;
}

std::optional<Bytes> FakeConfigurationRuntime::activeConfiguration() {
    // A scripted read answers with whatever the script left in `active`.
    record(Operation::activeConfiguration, std::nullopt, {});
    return active;
}

void FakeConfigurationRuntime::check(const Bytes& candidate, std::stop_token stop) {
    if (!record(Operation::check, candidate, stop)) {
        // Without a script, the check only throws when a stop was requested; with a script, the
        // script alone decides.
        throwIfCancelled(stop);
    }
}

void FakeConfigurationRuntime::apply(const Bytes& candidate, std::stop_token stop) {
    if (!record(Operation::apply, candidate, stop)) {
        throwIfCancelled(stop);
    }
}

void FakeConfigurationRuntime::checkConnection(const Bytes& record, std::stop_token stop) {
    if (!this->record(Operation::checkConnection, record, stop)) {
        throwIfCancelled(stop);
    }
}

void FakeConfigurationRuntime::commit(const Bytes& candidate) {
    // Commit takes no stop token, so it is never cancelled; without a script it makes the
    // candidate active.
    if (!record(Operation::commit, candidate, {})) {
        active = candidate;
    }
}

void FakeConfigurationRuntime::restore(const std::optional<Bytes>& previous, std::stop_token stop) {
    if (!record(Operation::restore, previous, stop)) {
        throwIfCancelled(stop);
        // Cancellation is checked first, so a cancelled restore leaves active unchanged.
        active = previous;
    }
}

std::string_view name(FakeConfigurationRuntime::Operation operation) noexcept {
    using Operation = FakeConfigurationRuntime::Operation;
    switch (operation) {
        case Operation::activeConfiguration:
            return "activeConfiguration";
        case Operation::check:
            return "check";
        case Operation::apply:
            return "apply";
        case Operation::checkConnection:
            return "checkConnection";
        case Operation::commit:
            return "commit";
        case Operation::restore:
            return "restore";
    }
    // Reached only for a value outside the listed operations, which yields an empty name.
    return "";
}

}  // namespace talvo::test
