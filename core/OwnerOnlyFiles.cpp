#include "core/OwnerOnlyFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "core/DescriptorIo.hpp"
#include "core/UniqueFd.hpp"
#include "core/Uuid.hpp"

namespace talvo {
namespace {

constexpr std::string_view temporarySuffix = ".tmp";

// "." + the 36-character upper-case UUID form + ".tmp", as
// temporaryFileName() makes them, and nothing looser.
bool isTemporaryFileName(std::string_view name) noexcept {
    constexpr std::size_t uuidLength = 36;
    if (name.size() != 1 + uuidLength + temporarySuffix.size() || name.front() != '.' ||
        !name.ends_with(temporarySuffix)) {
        return false;
    }
    const std::string_view uuid = name.substr(1, uuidLength);
    for (std::size_t index = 0; index < uuid.size(); ++index) {
        const char c = uuid[index];
        const bool hyphen = index == 8 || index == 13 || index == 18 || index == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void throwSystemError(const char* what) { throw std::system_error(errno, std::system_category(), what); }

bool isOwnerOnly(const struct stat& status, mode_t type) noexcept {
    return (status.st_mode & S_IFMT) == type && status.st_uid == ::getuid() && (status.st_mode & 077) == 0;
}

// The entry's own attributes (a link not followed); false when nothing is
// reachable at the path: a missing name, a dangling link or a link loop. Any
// other failure means the check itself could not be made, which must not
// pass for "absent".
bool entryAttributes(const std::filesystem::path& path, struct stat& own) {
    struct stat followed {};
    if (::stat(path.c_str(), &followed) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
            return false;
        }
        throwSystemError("stat");
    }
    if (::lstat(path.c_str(), &own) != 0) {
        throwSystemError("lstat");
    }
    return true;
}

}  // namespace

int FileCalls::open(const char* path, int flags, mode_t mode) const { return ::open(path, flags, mode); }

ssize_t FileCalls::write(int fd, const void* data, std::size_t size) const { return ::write(fd, data, size); }

int FileCalls::fsync(int fd) const { return ::fsync(fd); }

int FileCalls::close(int fd) const { return ::close(fd); }

int FileCalls::rename(const char* from, const char* to) const { return ::rename(from, to); }

const FileCalls& FileCalls::system() noexcept {
    static const FileCalls calls;
    return calls;
}

OwnerOnly inspectOwnerOnly(const std::filesystem::path& path, mode_t type) {
    struct stat own {};
    if (!entryAttributes(path, own)) {
        return OwnerOnly::absent;
    }
    return isOwnerOnly(own, type) ? OwnerOnly::accepted : OwnerOnly::refused;
}

OwnerOnlyFile readOwnerOnlyFile(const std::filesystem::path& path) {
    struct stat own {};
    if (!entryAttributes(path, own)) {
        return {};
    }
    if (!isOwnerOnly(own, S_IFREG)) {
        return {OwnerOnly::refused, {}};
    }
    // Non-blocking, so an entry swapped for a FIFO cannot hang the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno == ELOOP) {
            return {OwnerOnly::refused, {}};
        }
        throwSystemError("open");
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) {
        throwSystemError("fstat");
    }
    if (opened.st_dev != own.st_dev || opened.st_ino != own.st_ino || !isOwnerOnly(opened, S_IFREG)) {
        return {OwnerOnly::refused, {}};
    }
    return {OwnerOnly::accepted, readToEnd(fd.get(), "read"), changeTimeOf(opened)};
}

void createOwnerOnlyDirectory(const std::filesystem::path& path) {
    const std::filesystem::path absolute = std::filesystem::absolute(path).lexically_normal();
    std::filesystem::path partial;
    for (const auto& component : absolute) {
        partial /= component;
        if (component.empty() || partial == partial.root_path()) {
            continue;
        }
        if (::mkdir(partial.c_str(), 0700) != 0) {
            const int error = errno;
            struct stat existing {};
            if (error == EEXIST && ::stat(partial.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
                continue;
            }
            throw std::system_error(error, std::system_category(), "mkdir");
        }
        // The process's file mode mask must not narrow the mode the
        // directory is checked against afterwards.
        if (::chmod(partial.c_str(), 0700) != 0) {
            throwSystemError("chmod");
        }
    }
}

std::string temporaryFileName() { return "." + Uuid::random().text() + std::string(temporarySuffix); }

void removeStaleTemporaries(const std::filesystem::path& directory, uid_t owner) noexcept {
    const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return;
    }
    // The listing gets a descriptor of its own; the entries are judged and
    // removed relative to the one opened, so a directory swapped meanwhile
    // is not touched.
    const int listed = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* const listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (listing == nullptr) {
        if (listed >= 0) {
            ::close(listed);
        }
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        struct stat status {};
        if (isTemporaryFileName(entry->d_name) &&
            ::fstatat(fd.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
            status.st_uid == owner) {
            ::unlinkat(fd.get(), entry->d_name, 0);
        }
    }
    ::closedir(listing);
}

void replaceOwnerOnlyFile(const std::filesystem::path& directory, std::string_view name, BytesView data,
                          const FileCalls& calls) {
    requireFileName(name);
    removeStaleTemporaries(directory, ::getuid());
    const std::filesystem::path target = directory / name;
    const std::filesystem::path temporary = directory / temporaryFileName();
    const auto discardTemporary = [&] { ::unlink(temporary.c_str()); };

    const int fd = calls.open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw ReplaceFailure(ReplaceStep::create, errno, "create temporary file");
    }
    const auto failWrite = [&](const char* what, bool open) {
        const int error = errno;
        if (open) {
            calls.close(fd);
        }
        discardTemporary();
        throw ReplaceFailure(ReplaceStep::write, error, what);
    };
    // The mode is given at creation, but the process's file mode mask may
    // have narrowed it.
    if (::fchmod(fd, 0600) != 0) {
        failWrite("fchmod", true);
    }
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t count = calls.write(fd, data.data() + written, data.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            if (count == 0) {
                errno = EIO;
            }
            failWrite("write", true);
        }
        written += std::size_t(count);
    }
    if (calls.fsync(fd) != 0) {
        failWrite("fsync", true);
    }
    if (calls.close(fd) != 0) {
        failWrite("close", false);
    }
    if (calls.rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        discardTemporary();
        throw ReplaceFailure(ReplaceStep::rename, error, "rename");
    }
    // The rename itself must survive a crash; a directory that cannot be
    // flushed still holds the complete new file.
    if (UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
        ::fsync(dir.get());
    }
}

void requireFileName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("not a single file name: " + std::string(name));
    }
}

}  // namespace talvo
