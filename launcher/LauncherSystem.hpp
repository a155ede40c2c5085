#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/Bytes.hpp"
#include "platform/HomeDirectory.hpp"
#include "platform/PropertyList.hpp"

namespace talvo::launcher {

// An entry of the user database; a field the entry lacks is none.
using Account = UserAccount;

// Everything the connection launcher asks of the system, one operation
// each, so that its decisions can be driven with scripted answers. Nothing
// here throws: a failure is a none or false answer, which the launcher
// takes as a refusal.
class LauncherSystem {
public:
    virtual ~LauncherSystem() = default;

    virtual void setFileCreationMask(mode_t mask) = 0;

    virtual uid_t realUserId() = 0;
    virtual uid_t effectiveUserId() = 0;
    virtual gid_t realGroupId() = 0;
    virtual gid_t effectiveGroupId() = 0;

    // The installing user's ID from "owner.uid", which with its directory
    // must be root's and writable by no one else; none for any problem.
    virtual std::optional<std::uint32_t> installationOwner() = 0;
    virtual std::optional<Account> account(uid_t uid) = 0;

    virtual bool initializeGroups(const std::string& name, gid_t gid) = 0;
    virtual bool setGroupId(gid_t gid) = 0;
    virtual bool setUserId(uid_t uid) = 0;
    // Sets the variable, replacing any earlier value.
    virtual void setEnvironment(const std::string& name, const std::string& value) = 0;

    // Whether something is reachable at the path (links followed).
    virtual bool exists(const std::filesystem::path& path) = 0;
    // Whether the entry itself (a final link not followed) is a directory
    // (`directory`) or a regular file, owned by the real user, without
    // group or other permission bits.
    virtual bool isPrivateItem(const std::filesystem::path& path, bool directory) = 0;

    // The running executable's absolute path with every link resolved.
    virtual std::optional<std::filesystem::path> executablePath() = 0;
    virtual std::optional<PropertyList> propertyList(const std::filesystem::path& path) = 0;
    // SHA-256 of the whole file in 64 lower-case hexadecimal digits, hashed
    // as it is read.
    virtual std::optional<std::string> fileSha256(const std::filesystem::path& path) = 0;
    // A private file (as isPrivateItem) read whole, opened without following
    // a link and checked again once open.
    virtual std::optional<Bytes> readPrivateFile(const std::filesystem::path& path) = 0;
};

// The system itself.
class PosixLauncherSystem final : public LauncherSystem {
public:
    void setFileCreationMask(mode_t mask) override;
    uid_t realUserId() override;
    uid_t effectiveUserId() override;
    gid_t realGroupId() override;
    gid_t effectiveGroupId() override;
    std::optional<std::uint32_t> installationOwner() override;
    std::optional<Account> account(uid_t uid) override;
    bool initializeGroups(const std::string& name, gid_t gid) override;
    bool setGroupId(gid_t gid) override;
    bool setUserId(uid_t uid) override;
    void setEnvironment(const std::string& name, const std::string& value) override;
    bool exists(const std::filesystem::path& path) override;
    bool isPrivateItem(const std::filesystem::path& path, bool directory) override;
    std::optional<std::filesystem::path> executablePath() override;
    std::optional<PropertyList> propertyList(const std::filesystem::path& path) override;
    std::optional<std::string> fileSha256(const std::filesystem::path& path) override;
    std::optional<Bytes> readPrivateFile(const std::filesystem::path& path) override;
};

// The text of a NUL-terminated byte buffer: the bytes before the first NUL
// (all of them when there is none), invalid UTF-8 replaced.
std::string stringFromCBuffer(const char* buffer, std::size_t size);

}  // namespace talvo::launcher
