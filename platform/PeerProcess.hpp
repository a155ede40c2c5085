#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// What the system shows of another process, for a server that judges the
// process at the other end of a connection: when it started, and what code
// it has mapped.
namespace talvo::PeerProcess {

// A process whose code is not what a server accepts.
class PeerProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The process's start time in clock ticks since boot; none when there is
// no such process. Another start time under the same pid is another process.
std::optional<unsigned long long> startTicks(pid_t pid);
// The time now, in the same clock.
unsigned long long ticksNow();

// One executable mapping as the process's memory map lists it: its address
// range, the inode of the file behind it (0 for none) and its name (a path,
// a kernel name such as "[vdso]", or empty).
struct ExecutableMapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t inode = 0;
    std::string name;
    friend bool operator==(const ExecutableMapping&, const ExecutableMapping&) = default;
};

// The executable mappings of a memory map's text. Throws PeerProcessError
// for a line it cannot read.
std::vector<ExecutableMapping> executableMappings(std::string_view maps);

// Returns when every executable mapping of the process is either the
// kernel's [vdso] or [vsyscall], or backed by a regular file that root owns
// and neither its group nor others may write: the code an installed app
// and the system's libraries bring. Code of the user's own, loaded with
// LD_PRELOAD, from a copied bundle or written into anonymous memory, is
// refused. Throws PeerProcessError. Needs root to see the mapped files.
void requireRootOwnedCode(pid_t pid);

}  // namespace talvo::PeerProcess
