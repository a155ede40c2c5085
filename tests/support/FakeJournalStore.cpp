/*
 * Keeps one journal in memory; save logs every request, refused ones included, and throws before
 * storing when refused.
 */
#include "tests/support/FakeJournalStore.hpp"

#include <stdexcept>

namespace talvo::test {

std::optional<ConfigurationJournal> FakeJournalStore::load() {
    if (failLoad_) {
        throw std::runtime_error("journal store: load refused");
    }
    return stored;
}

void FakeJournalStore::save(const std::optional<ConfigurationJournal>& journal) {
    // An empty journal is a delete, refused only by failDelete_; otherwise the journal's phase
    // decides.
    const bool refused = journal ? failingPhases_.contains(journal->phase) : failDelete_;
    std::string entry = journal ? std::string(ConfigurationJournal::name(journal->phase)) : "delete";
    if (refused) {
        history_.push_back(entry + " (failed)");
        throw std::runtime_error("journal store: save refused");
    }
    history_.push_back(std::move(entry));
    stored = journal;
}

}  // namespace talvo::test
