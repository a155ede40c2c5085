/*
 * Reads the user and group databases through the reentrant lookups, which write into a
 * caller-owned buffer that doubles on ERANGE up to 1 MiB. userAccount() copies the entry's strings
 * out before its buffer goes away. Group membership, home directory and login name all build on
 * it, always for a uid or the process's real uid.
 */
#include "platform/HomeDirectory.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace talvo {

std::optional<UserAccount> userAccount(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    // The buffer starts at 16 KiB and doubles to 32, 64 and so on. Once it reaches 1 MiB, a
    // further ERANGE ends the loop and counts as no entry.
    while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (error != 0 || found == nullptr) {
        return std::nullopt;
    }
    UserAccount account;
    if (entry.pw_name != nullptr) {
        account.name = entry.pw_name;
    }
    if (entry.pw_dir != nullptr) {
        account.home = entry.pw_dir;
    }
    account.gid = entry.pw_gid;
    return account;
}

std::vector<gid_t> accountGroups(const UserAccount& account) {
    // Without a name getgrouplist cannot be asked, so the primary group alone is the answer.
    if (!account.name) {
        return {account.gid};
    }
    std::vector<gid_t> groups(32);
    // At most eight tries; if the list is still too short after them, only the primary group is
    // returned.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int count = int(groups.size());
        if (::getgrouplist(account.name->c_str(), account.gid, groups.data(), &count) >= 0) {
            groups.resize(std::size_t(count));
            return groups;
        }
        // The count is now what the list needs; it may grow before the retry.
        groups.resize(std::max(std::size_t(count), groups.size() * 2));
    }
    return {account.gid};
}

bool isGroupMember(uid_t uid, std::string_view group) {
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    const std::string name(group);
    int error = 0;
    while ((error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    const auto account = userAccount(uid);
    if (error != 0 || found == nullptr || !account) {
        return false;
    }
    // gr_gid is a plain field of entry, so it keeps its value after the lookups below, which use
    // their own buffers.
    const std::vector<gid_t> groups = accountGroups(*account);
    return std::find(groups.begin(), groups.end(), entry.gr_gid) != groups.end();
}

std::filesystem::path homeDirectory() {
    const auto account = userAccount(::getuid());
    // A missing, empty or relative home throws, so the result is always an absolute path.
    if (!account || !account->home || account->home->empty() || (*account->home)[0] != '/') {
        throw std::runtime_error("the current user has no home directory");
    }
    return *account->home;
}

std::string currentUserName() {
    const auto account = userAccount(::getuid());
    if (!account || !account->name) {
        throw std::runtime_error("the current user has no entry in the user database");
    }
    return *account->name;
}

}  // namespace talvo
