#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/Bytes.hpp"
#include "core/FileChangeTime.hpp"

namespace talvo {

// Files and directories that only their owner may touch: the checks and the
// atomic replacement that every per-user store of the system shares (the
// desktop app's private data directory, the Linux keychain). Callers turn
// the outcomes and failures into their own errors.

// The system calls a replacement makes, one virtual each, so that tests can
// fail any one of them. This base class makes the real calls.
class FileCalls {
public:
    virtual ~FileCalls() = default;

    virtual int open(const char* path, int flags, mode_t mode) const;
    virtual ssize_t write(int fd, const void* data, std::size_t size) const;
    virtual int fsync(int fd) const;
    virtual int close(int fd) const;
    virtual int rename(const char* from, const char* to) const;

    // The real calls, shared by every store that is given no others.
    static const FileCalls& system() noexcept;
};

enum class OwnerOnly {
    // Nothing exists at the path when links are followed; a dangling link
    // counts as nothing.
    absent,
    // Something exists, but the entry itself (a link is never followed) is
    // of another type, another user's, or has group or other permission bits.
    refused,
    // The entry is of the expected type, owned by the real user, mode & 077 == 0.
    accepted,
};

// Judges the entry at `path` against the expected type (S_IFREG or S_IFDIR).
// Throws std::system_error when its attributes cannot be read.
OwnerOnly inspectOwnerOnly(const std::filesystem::path& path, mode_t type);

struct OwnerOnlyFile {
    OwnerOnly state = OwnerOnly::absent;
    Bytes contents;  // the whole file when accepted, else empty
    // The change time of the file read, from its open descriptor.
    FileChangeTime changed{};
};

// Reads a whole owner-only regular file after the checks of
// inspectOwnerOnly. The file is opened without following a link and checked
// again through its descriptor, so an entry swapped after the check is
// refused rather than read. Throws std::system_error when attributes or
// contents cannot be read.
OwnerOnlyFile readOwnerOnlyFile(const std::filesystem::path& path);

// Creates the directory with mode 0700, and any missing parents with the
// same mode. Throws std::system_error.
void createOwnerOnlyDirectory(const std::filesystem::path& path);

// Which step of a replacement failed.
enum class ReplaceStep {
    // the temporary file could not be created
    create,
    // writing, flushing or closing the temporary file failed
    write,
    // the temporary file could not be moved over the target
    rename,
};

class ReplaceFailure : public std::system_error {
public:
    ReplaceFailure(ReplaceStep step, int error, const char* what)
        : std::system_error(error, std::system_category(), what), step_(step) {}

    ReplaceStep step() const noexcept { return step_; }

private:
    ReplaceStep step_;
};

// The name of a replacement's temporary file: "." + a fresh random UUID in
// its upper-case text form + ".tmp".
std::string temporaryFileName();

// Removes from `directory` what replacements killed before their rename left
// behind: regular files named as temporaryFileName() names them and owned by
// `owner`. Every other entry (other names, another owner's files,
// directories, links) stays. Best effort: a failure leaves the entry for the
// next writer. Call it only where no other replacement can run at the same
// time, so that no temporary in use is taken for a stale one.
void removeStaleTemporaries(const std::filesystem::path& directory, uid_t owner) noexcept;

// Replaces `directory`/`name` with exactly `data`: a temporary file named by
// temporaryFileName() in the same directory is created with mode 0600,
// written, flushed and closed, moved over the target by rename(2), and the
// directory is flushed (a failure of that last flush is ignored). A
// concurrent reader sees either the old file or the new one. On failure the
// temporary file is deleted, the target keeps its earlier content and
// ReplaceFailure says which step failed. Stale temporaries of the real user
// are removed first. The caller checks the directory and any existing target
// first, and keeps other writers of the directory out.
void replaceOwnerOnlyFile(const std::filesystem::path& directory, std::string_view name, BytesView data,
                          const FileCalls& calls = FileCalls::system());

// One path component a store may name a file by: not empty, not "." or
// "..", and without "/" or NUL. Throws std::invalid_argument otherwise.
void requireFileName(std::string_view name);

}  // namespace talvo
