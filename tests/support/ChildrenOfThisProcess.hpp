#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace talvo::test {

// This process's children, live or not yet reaped, by the parent each
// process names. A test compares them before and after what it runs:
// waitpid(-1) would also take, and judge, a child another test left.
inline std::set<pid_t> childrenOfThisProcess() {
    std::set<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        const std::string line((std::istreambuf_iterator<char>(stat)), {});
        // pid (command) state ppid ...: the command may hold anything, so
        // the fields start after its last ')'.
        const std::size_t end = line.rfind(')');
        if (end == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(end + 1));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent && parent == ::getpid()) {
            children.insert(std::stoi(name));
        }
    }
    return children;
}

// This process's children that were not among `before`: those a test
// started, and left, since it took `before`. Those another test left may
// be reaped meanwhile; they never count.
inline std::set<pid_t> childrenSince(const std::set<pid_t>& before) {
    std::set<pid_t> children = childrenOfThisProcess();
    std::erase_if(children, [&before](pid_t child) { return before.count(child) != 0; });
    return children;
}

}  // namespace talvo::test
