#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "platform/PeerProcess.hpp"

namespace talvo::test {

// Whether this process has code in anonymous memory: an executable mapping
// with no file behind it other than the kernel's [vdso] and [vsyscall],
// which the routing helper refuses in a peer wherever its other rules hold.
inline bool runsAnonymousCode() {
    std::ifstream file("/proc/self/maps");
    const std::string maps{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    for (const PeerProcess::ExecutableMapping& mapping : PeerProcess::executableMappings(maps)) {
        if (mapping.inode == 0 && mapping.name != "[vdso]" && mapping.name != "[vsyscall]") {
            return true;
        }
    }
    return false;
}

}  // namespace talvo::test
