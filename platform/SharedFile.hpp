#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "core/Bytes.hpp"

namespace talvo {

// Replaces a file that other programs read (the network preferences store,
// managed preferences) with exactly `data`: a temporary file in the same
// directory, created exclusively, given `mode`, written and flushed, then
// renamed over the target, and the directory flushed. A reader sees the old
// file or the new one, never a part. On failure the temporary file is gone,
// the target unchanged, and std::system_error says why.
void replaceSharedFile(const std::filesystem::path& file, BytesView data, mode_t mode);

// The whole regular file at `path`, opened without following a link, or none
// when nothing is there. Throws std::system_error when it cannot be read or
// is no regular file.
std::optional<Bytes> readSharedFile(const std::filesystem::path& path);

}  // namespace talvo
