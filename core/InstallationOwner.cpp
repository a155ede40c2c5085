#include "core/InstallationOwner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

#include "core/CorePaths.hpp"
#include "core/UniqueFd.hpp"

namespace talvo {

InstallationOwnerException::InstallationOwnerException() : std::runtime_error("installation owner record refused") {}

namespace InstallationOwner {
namespace {

constexpr off_t largestRecord = 12;
constexpr std::uint32_t firstUser = 501;
constexpr std::uint32_t lastUser = 4294967294u;

bool ownedAndNotWritableByOthers(const struct stat& status, std::uint32_t owner) {
    return status.st_uid == owner && (status.st_mode & 022) == 0;
}

}  // namespace

const std::filesystem::path& directory() {
    static const std::filesystem::path location(paths::installationOwnerDirectory);
    return location;
}

std::uint32_t read(const std::filesystem::path& directory, std::uint32_t fileOwner) {
    // The directory is held open (without following a link) and the record
    // opened relative to it, so the directory that was checked is the one
    // the record is read from. O_PATH needs no read permission, as lstat.
    const UniqueFd folder(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (folder.get() < 0 || ::fstat(folder.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        !ownedAndNotWritableByOthers(status, fileOwner)) {
        throw InstallationOwnerException();
    }
    // Non-blocking so a named pipe in the record's place cannot stall us.
    const UniqueFd file(
        ::openat(folder.get(), std::string(recordFile).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        !ownedAndNotWritableByOthers(status, fileOwner) || status.st_nlink != 1 || status.st_size < 1 ||
        status.st_size > largestRecord) {
        throw InstallationOwnerException();
    }
    std::uint8_t buffer[largestRecord];
    const auto size = std::size_t(status.st_size);
    if (::read(file.get(), buffer, size) != ssize_t(size)) {
        throw InstallationOwnerException();
    }
    return parse(BytesView(buffer, size));
}

std::uint32_t parse(BytesView bytes) {
    const std::string text = textOf(bytes);
    if (!text.ends_with('\n')) {
        throw InstallationOwnerException();
    }
    // Unsigned parsing takes digits only, no sign or space; writing the value
    // back refuses leading zeros.
    const std::string_view digits = std::string_view(text).substr(0, text.size() - 1);
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value < firstUser || value > lastUser ||
        std::to_string(value) != digits) {
        throw InstallationOwnerException();
    }
    return value;
}

void assertCurrentUser() {
    assertCurrentUser(directory());
}

void assertCurrentUser(const std::filesystem::path& directory) {
    if (read(directory, 0) != ::getuid()) {
        throw InstallationOwnerException();
    }
}

}  // namespace InstallationOwner
}  // namespace talvo
