#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/ConfigurationJournalStore.hpp"

namespace talvo::test {

// A ConfigurationJournalStore in memory. Tests tell it to fail loading,
// every save of a given phase, or deleting; a failed save leaves the stored
// journal as it was. It records every save it was asked for.
class FakeJournalStore : public ConfigurationJournalStore {
public:
    using Phase = ConfigurationJournal::Phase;

    explicit FakeJournalStore(std::optional<ConfigurationJournal> stored = std::nullopt) : stored(std::move(stored)) {}

    void failLoad(bool fail = true) { failLoad_ = fail; }
    void failSave(Phase phase) { failingPhases_.insert(phase); }
    void failDelete(bool fail = true) { failDelete_ = fail; }

    // Every save asked for, in order: the phase name, or "delete", with
    // " (failed)" after it when the store refused.
    const std::vector<std::string>& history() const noexcept { return history_; }

    std::optional<ConfigurationJournal> load() override;
    void save(const std::optional<ConfigurationJournal>& journal) override;

    // The journal now stored.
    std::optional<ConfigurationJournal> stored;

private:
    bool failLoad_ = false;
    bool failDelete_ = false;
    std::set<Phase> failingPhases_;
    std::vector<std::string> history_;
};

}  // namespace talvo::test
