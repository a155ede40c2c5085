#pragma once

#include <optional>

#include "TalvoMac/base/PrivateFiles.hpp"
#include "core/ConfigurationJournalStore.hpp"

namespace talvo {

// The configuration journal as the private file "transaction.json". Keeps
// nothing besides the directory, so any number may exist at once.
class NativeJournalStore : public ConfigurationJournalStore {
public:
    static constexpr std::string_view fileName = "transaction.json";

    explicit NativeJournalStore(PrivateFiles files) : files_(std::move(files)) {}

    // The journal, or none without a file. The file's errors pass on; one
    // that does not read as a journal: UserFacingError
    // "恢复记录无法读取；操作已停止，没有覆盖现有文件。".
    std::optional<ConfigurationJournal> load() override;

    // A journal replaces the file; none deletes it (a missing file is no
    // error). The file's errors pass on.
    void save(const std::optional<ConfigurationJournal>& journal) override;

private:
    const PrivateFiles files_;
};

}  // namespace talvo
