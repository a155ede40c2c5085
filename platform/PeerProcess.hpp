#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/UniqueFd.hpp"

// What the system shows of another process, for a server that judges the
// process at the other end of a connection: when it started, whether
// anything traces it, and what code it has mapped. Everything is read
// through the process's directory under /proc, opened once: that directory
// stays the one process's, and reads nothing once it has ended, even when
// another process takes its number.
namespace talvo::PeerProcess {

// A process whose code is not what a server accepts.
class PeerProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The process's directory under /proc; empty when there is no such process.
UniqueFd open(pid_t pid);

// The process's start time in clock ticks since boot; none when there is
// no such process. Another start time under the same pid is another process.
std::optional<unsigned long long> startTicks(pid_t pid);
// The same for a process held by its directory; none once it has ended.
std::optional<unsigned long long> startTicksOf(int process);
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

// The pid of the process tracing a thread, 0 for none, from the text of its
// status file. Throws PeerProcessError when the text does not say.
pid_t tracerOf(std::string_view status);

// Whether a page-map entry shows a page that was once the mapped file's and
// is now the process's own copy: present in memory or swapped out, and not a
// page of the file. A page of a private file mapping becomes such a copy
// when anything writes to it.
bool writtenCopy(std::uint64_t pageMapEntry) noexcept;

// Returns when no thread of the process is traced, the open file
// `executable` is among its executable mappings (the process runs the very
// file a caller checked, not one it executed since, and has not ended), and
// every executable mapping of it is either the kernel's [vdso] or
// [vsyscall], or backed by a regular file that root owns and neither its
// group nor others may write, with no page of it changed since it came from
// that file: the code an installed app and the system's libraries bring, as
// they brought it. Code of the user's own (loaded with LD_PRELOAD, from a
// copied bundle, written into anonymous memory or into the pages of a mapped
// file) is refused, and so is a process a debugger holds. Throws
// PeerProcessError. Needs root to see the mapped files and the page map.
void requireUnchangedRootOwnedCode(int process, int executable);

// Whether the process still runs the open file `executable`: false once it
// has executed another file or ended.
bool stillRuns(int process, int executable);

}  // namespace talvo::PeerProcess
