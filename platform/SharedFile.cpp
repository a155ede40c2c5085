/*
 * Writes and reads files that other programs share, doing each check on an open descriptor rather
 * than on a path. replaceSharedFile builds the new contents in a hidden, randomly named temporary
 * beside the target, so the final rename stays within one directory. readSharedFile opens without
 * following a link and checks the type of what it actually opened. Both report failures as
 * std::system_error in the generic category, with the failing path as its message.
 */
#include "platform/SharedFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "core/DescriptorIo.hpp"
#include "core/UniqueFd.hpp"
#include "core/Uuid.hpp"

namespace talvo {
namespace {

[[noreturn]] void fail(int error, const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(), path.string());
}

}  // namespace

void replaceSharedFile(const std::filesystem::path& file, BytesView data, mode_t mode) {
    const std::filesystem::path directory = file.parent_path().empty() ? "." : file.parent_path();
    // O_EXCL below refuses anything already at this random name, a symbolic link included, so the
    // write always goes into a fresh file.
    const std::filesystem::path temporary = directory / ("." + Uuid::random().text() + ".tmp");
    {
        // Created readable and writable by the owner only; the requested mode is applied through
        // the descriptor right after.
        const UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) {
            fail(errno, temporary);
        }
        // Any failure once the temporary exists removes it before rethrowing; the descriptor is
        // closed when `out` leaves the block, before the rename.
        try {
            // Set through the descriptor so the umask cannot narrow it.
            if (::fchmod(out.get(), mode) != 0) {
                fail(errno, temporary);
            }
            writeAll(out.get(), data, temporary.string());
            if (::fsync(out.get()) != 0) {
                fail(errno, temporary);
            }
        } catch (...) {
            ::unlink(temporary.c_str());
            throw;
        }
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        // errno is saved first because unlink may overwrite it.
        const int error = errno;
        ::unlink(temporary.c_str());
        fail(error, file);
    }
    // Flushing the directory makes the rename itself durable; a failure to open or flush it is not
    // reported, since the target is already replaced.
    const UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) {
        ::fsync(folder.get());
    }
}

std::optional<Bytes> readSharedFile(const std::filesystem::path& path) {
    // Non-blocking, so a FIFO in the file's place fails instead of hanging.
    const UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) {
        // A missing file is an ordinary result; every other open failure throws.
        if (errno == ENOENT) {
            return std::nullopt;
        }
        fail(errno, path);
    }
    struct stat status {};
    if (::fstat(in.get(), &status) != 0) {
        fail(errno, path);
    }
    // A device, FIFO or other non-regular file is refused with EINVAL.
    if (!S_ISREG(status.st_mode)) {
        fail(EINVAL, path);
    }
    return readToEnd(in.get(), path.string());
}

}  // namespace talvo
