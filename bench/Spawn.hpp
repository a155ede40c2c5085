// Runs a program in the sandbox and waits for it, for the timing programs.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/e2e/SandboxSupport.hpp"

namespace talvo::e2e {

// In a child about to exec: takes on `uid` with its groups (root stays
// root); false when that fails.
inline bool becomeUser(uid_t uid) {
    if (uid == 0) {
        return true;
    }
    const passwd* entry = ::getpwuid(uid);
    return entry != nullptr && ::initgroups(entry->pw_name, entry->pw_gid) == 0 && ::setgid(entry->pw_gid) == 0 &&
           ::setuid(uid) == 0;
}

// Runs a program directly (no shell between, so only the program is timed)
// as `uid` with its groups, and returns its exit status and output.
inline CommandResult spawn(std::vector<std::string> arguments, uid_t uid = 0) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        if (!becomeUser(uid)) {
            ::_exit(120);
        }
        ::dup2(ends[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(ends[1]);
    CommandResult result;
    char buffer[4096];
    for (ssize_t count; (count = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (count > 0) {
            result.output.append(buffer, std::size_t(count));
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace talvo::e2e
