#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

// Users as the user database records them; never taken from the
// environment, which another program may have set.

// One user's entry. Name and home are none where the entry leaves them out.
struct UserAccount {
    std::optional<std::string> name;
    std::optional<std::string> home;
    gid_t gid = 0;
};

// The entry of `uid`, or none when the database has none or cannot answer.
std::optional<UserAccount> userAccount(uid_t uid);

// The groups of an account as the group database adds them to its primary
// group, which is always among them.
std::vector<gid_t> accountGroups(const UserAccount& account);

// Whether the user `uid` belongs to the group named `group`, as its primary
// group or as a member; false when either is unknown.
bool isGroupMember(uid_t uid, std::string_view group);

// The process's real user's home directory. Throws std::runtime_error when
// the user has no entry or no absolute home.
std::filesystem::path homeDirectory();

// The process's real user's login name. Throws std::runtime_error when the
// user has no entry.
std::string currentUserName();

}  // namespace talvo
