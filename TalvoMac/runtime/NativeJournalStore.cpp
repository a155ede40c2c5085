/*
 * Keeps the configuration journal in one private file: load decodes it when the file is present,
 * and save either writes it or deletes it.
 */
#include "TalvoMac/runtime/NativeJournalStore.hpp"

#include <stdexcept>

#include "TalvoMac/base/UserFacingError.hpp"

namespace talvo {

std::optional<ConfigurationJournal> NativeJournalStore::load() {
    const auto bytes = files_.read(fileName);
    if (!bytes) {
        return std::nullopt;
    }
    try {
        return ConfigurationJournal::decoded(*bytes);
    } catch (const std::invalid_argument&) {
        throw UserFacingError("恢复记录无法读取；操作已停止，没有覆盖现有文件。");
    }
}

void NativeJournalStore::save(const std::optional<ConfigurationJournal>& journal) {
    if (journal) {
        files_.write(journal->encoded(), fileName);
    } else {
        files_.remove(fileName);
    }
}

}  // namespace talvo
