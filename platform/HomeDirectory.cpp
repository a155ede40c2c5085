#include "platform/HomeDirectory.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace talvo {
namespace {

struct UserEntry {
    std::string name;
    std::string home;
};

UserEntry realUser() {
    std::vector<char> buffer(4096);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_name == nullptr) {
            throw std::runtime_error("the current user has no entry in the user database");
        }
        return {found->pw_name, found->pw_dir != nullptr ? found->pw_dir : ""};
    }
}

}  // namespace

std::filesystem::path homeDirectory() {
    UserEntry user = realUser();
    if (user.home.empty() || user.home[0] != '/') {
        throw std::runtime_error("the current user has no home directory");
    }
    return user.home;
}

std::string currentUserName() { return realUser().name; }

}  // namespace talvo
