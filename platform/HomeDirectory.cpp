#include "platform/HomeDirectory.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace talvo {

std::optional<UserAccount> userAccount(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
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

std::filesystem::path homeDirectory() {
    const auto account = userAccount(::getuid());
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
