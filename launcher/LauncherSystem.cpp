/*
 * Carries out each LauncherSystem operation with the POSIX call or shared helper it names, turning
 * every failure into a none or false answer. Helpers that may throw are wrapped in catch blocks,
 * so no exception reaches prepareLaunch. Identity calls report success only when the system call
 * returns zero. The file checks rest on the owner-only inspection and SHA-256 helpers. The
 * environment and file-mask setters report nothing back.
 */
#include "launcher/LauncherSystem.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/InstallationOwner.hpp"
#include "core/LossyUtf8.hpp"
#include "core/OwnerOnlyFiles.hpp"
#include "core/Sha256.hpp"
#include "core/UniqueFd.hpp"

namespace talvo::launcher {

// memchr searches only the first size bytes, so a buffer with no NUL is taken whole and never read
// past its end; for example "ab\0cd" with size 5 gives length 2.
std::string stringFromCBuffer(const char* buffer, std::size_t size) {
    const void* end = std::memchr(buffer, '\0', size);
    const std::size_t length = end == nullptr ? size : std::size_t(static_cast<const char*>(end) - buffer);
    return decodeUtf8Lossy(BytesView(reinterpret_cast<const std::uint8_t*>(buffer), length));
}

void PosixLauncherSystem::setFileCreationMask(mode_t mask) {
    ::umask(mask);
}

uid_t PosixLauncherSystem::realUserId() {
    return ::getuid();
}

uid_t PosixLauncherSystem::effectiveUserId() {
    return ::geteuid();
}

gid_t PosixLauncherSystem::realGroupId() {
    return ::getgid();
}

gid_t PosixLauncherSystem::effectiveGroupId() {
    return ::getegid();
}

std::optional<std::uint32_t> PosixLauncherSystem::installationOwner() {
    try {
        // Any exception from reading or validating the record becomes none, which the launcher
        // treats as the ownerRecord refusal.
        return InstallationOwner::read(InstallationOwner::directory(), 0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Account> PosixLauncherSystem::account(uid_t uid) { return userAccount(uid); }

bool PosixLauncherSystem::initializeGroups(const std::string& name, gid_t gid) {
    // initgroups needs privilege, so it only works while the process is still root, before
    // setUserId gives the privilege up.
    return ::initgroups(name.c_str(), gid) == 0;
}

bool PosixLauncherSystem::setGroupId(gid_t gid) {
    return ::setgid(gid) == 0;
}

bool PosixLauncherSystem::setUserId(uid_t uid) {
    // Called as root, setuid changes the real, effective and saved user IDs together, so the
    // change cannot be undone. This is why the launcher reads the IDs again afterwards.
    return ::setuid(uid) == 0;
}

void PosixLauncherSystem::setEnvironment(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

bool PosixLauncherSystem::exists(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

bool PosixLauncherSystem::isPrivateItem(const std::filesystem::path& path, bool directory) {
    try {
        // The type constant tells the inspection which file type to demand. Any state other than
        // accepted, or a throw, gives false.
        return inspectOwnerOnly(path, directory ? S_IFDIR : S_IFREG) == OwnerOnly::accepted;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::filesystem::path> PosixLauncherSystem::executablePath() {
    // A buffer as large as the platform's, zero-filled, so the link text is
    // NUL-terminated; a text that fills it may have been cut and is refused.
    char buffer[1024] = {};
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // A result of -1 (error) or 0 is refused as well. A 1023-byte link text equals sizeof buffer -
    // 1 and is treated as possibly cut.
    if (length <= 0 || std::size_t(length) >= sizeof buffer - 1) {
        return std::nullopt;
    }
    std::error_code error;
    // canonical resolves the remaining links and dot parts and fails if the path does not exist.
    // Passing the whole buffer is harmless, because stringFromCBuffer stops at the first NUL.
    std::filesystem::path resolved =
        std::filesystem::canonical(std::filesystem::path(stringFromCBuffer(buffer, sizeof buffer)), error);
    if (error) {
        return std::nullopt;
    }
    return resolved;
}

std::optional<PropertyList> PosixLauncherSystem::propertyList(const std::filesystem::path& path) {
    try {
        return PropertyList::readFile(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> PosixLauncherSystem::fileSha256(const std::filesystem::path& path) {
    // O_CLOEXEC keeps this descriptor from passing into the core across execv.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    try {
        // The hex digest is what the launcher compares against the manifest's binarySHA256.
        return hexString(sha256File(fd.get()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Bytes> PosixLauncherSystem::readPrivateFile(const std::filesystem::path& path) {
    try {
        // The helper reports a state along with the contents. Only accepted yields the bytes, and
        // the bytes are moved out rather than copied.
        OwnerOnlyFile file = readOwnerOnlyFile(path);
        if (file.state == OwnerOnly::accepted) {
            return std::move(file.contents);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace talvo::launcher
