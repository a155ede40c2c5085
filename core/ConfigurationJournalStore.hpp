#pragma once

#include <optional>

#include "core/ConfigurationJournal.hpp"

namespace talvo {

// Where the journal of a configuration change is kept. The desktop app keeps
// it in a private file; tests use a fake that can fail a given save. Any
// exception means the operation failed; the transaction translates it.
class ConfigurationJournalStore {
public:
    virtual ~ConfigurationJournalStore() = default;

    // The stored journal, or none.
    virtual std::optional<ConfigurationJournal> load() = 0;

    // A journal replaces the stored one; none deletes it.
    virtual void save(const std::optional<ConfigurationJournal>& journal) = 0;
};

}  // namespace talvo
