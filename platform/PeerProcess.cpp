#include "platform/PeerProcess.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <system_error>

#include "core/DescriptorIo.hpp"

namespace talvo::PeerProcess {
namespace {

// A process's memory map grows with its mappings; no real one comes near.
constexpr std::size_t largestMap = 16 << 20;
// A thread's status file is a few kilobytes.
constexpr std::size_t largestStatus = 64 << 10;
// The address space of executable file mappings whose pages are judged one
// by one. The app and every library it loads map a small part of this; a
// process that maps more makes the judging cost more than it may.
constexpr std::uint64_t largestCode = std::uint64_t(1) << 30;

constexpr std::uint64_t pagePresent = std::uint64_t(1) << 63;
constexpr std::uint64_t pageSwapped = std::uint64_t(1) << 62;
constexpr std::uint64_t pageOfFile = std::uint64_t(1) << 61;

[[noreturn]] void refuse(const std::string& reason) { throw PeerProcessError(reason); }

std::optional<std::string> procFile(int directory, const std::string& name, std::size_t most) {
    const UniqueFd fd(::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    try {
        Bytes contents = readAtMost(fd.get(), most, name);
        if (contents.size() > most) {
            return std::nullopt;
        }
        return textOf(contents);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// Takes the next field separated by spaces off `rest`.
std::string_view field(std::string_view& rest) {
    const std::size_t start = std::min(rest.find_first_not_of(' '), rest.size());
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end);
    return value;
}

std::optional<std::uint64_t> number(std::string_view text, int base) {
    std::uint64_t value = 0;
    const auto [last, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || last != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool sameFile(const struct stat& one, const struct stat& other) noexcept {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

std::string hex(std::uint64_t value) {
    char buffer[17];
    const auto [last, error] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
    return std::string(buffer, last);
}

// Every thread: a tracer may hold one that is not the first.
void requireUntraced(int process) {
    const int tasks = ::openat(process, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) {
        refuse("the process's threads cannot be read");
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(tasks), ::closedir);
    if (!listing) {
        ::close(tasks);
        refuse("the process's threads cannot be read");
    }
    int seen = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // A thread that ended meanwhile traces nothing any more.
        const std::optional<std::string> status =
            procFile(::dirfd(listing.get()), std::string(name) + "/status", largestStatus);
        if (status && tracerOf(*status) != 0) {
            refuse("a thread of the process is being traced");
        }
        seen += status ? 1 : 0;
    }
    if (errno != 0 || seen == 0) {
        refuse("the process's threads cannot be read");
    }
}

// A page whose entry says it was written no longer holds the code the file
// brought, whatever the file still says.
void requireUnwritten(int pageMap, const ExecutableMapping& mapping) {
    const std::uint64_t page = std::uint64_t(::sysconf(_SC_PAGESIZE));
    std::array<std::uint64_t, 4096> entries;
    for (std::uint64_t address = mapping.start; address < mapping.end;) {
        const std::uint64_t count = std::min<std::uint64_t>(entries.size(), (mapping.end - address) / page);
        if (count == 0) {
            break;
        }
        const ssize_t read = ::pread(pageMap, entries.data(), count * sizeof entries[0],
                                     off_t(address / page * sizeof entries[0]));
        if (read != ssize_t(count * sizeof entries[0])) {
            refuse("the process's page map cannot be read");
        }
        if (std::any_of(entries.begin(), entries.begin() + count, writtenCopy)) {
            refuse("the process runs code written into " + mapping.name + " after it was mapped");
        }
        address += count * page;
    }
}

}  // namespace

UniqueFd open(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid);
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::optional<unsigned long long> startTicks(pid_t pid) {
    const UniqueFd process = open(pid);
    if (!process) {
        return std::nullopt;
    }
    return startTicksOf(process.get());
}

std::optional<unsigned long long> startTicksOf(int process) {
    const std::optional<std::string> stat = procFile(process, "stat", 4096);
    if (!stat) {
        return std::nullopt;
    }
    // The command name may hold spaces and parentheses: fields count from
    // the last ')', after which field 3 comes.
    const std::size_t position = stat->rfind(')');
    if (position == std::string::npos) {
        return std::nullopt;
    }
    std::string_view rest = std::string_view(*stat).substr(position + 1);
    for (int index = 3; index < 22; ++index) {
        field(rest);
    }
    return number(field(rest), 10);
}

unsigned long long ticksNow() {
    // The kernel counts a process's start on the boot-time clock, in the
    // clock ticks user space sees.
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto perTick = 1'000'000'000ull / std::uint64_t(::sysconf(_SC_CLK_TCK));
    return (std::uint64_t(now.tv_sec) * 1'000'000'000ull + std::uint64_t(now.tv_nsec)) / perTick;
}

std::vector<ExecutableMapping> executableMappings(std::string_view maps) {
    std::vector<ExecutableMapping> mappings;
    while (!maps.empty()) {
        const std::size_t end = std::min(maps.find('\n'), maps.size());
        std::string_view rest = maps.substr(0, end);
        maps.remove_prefix(std::min(end + 1, maps.size()));
        if (rest.empty()) {
            continue;
        }
        const std::string_view range = field(rest);
        const std::string_view permissions = field(rest);
        field(rest);  // offset
        field(rest);  // device
        const std::optional<std::uint64_t> inode = number(field(rest), 10);
        const std::size_t dash = range.find('-');
        const std::optional<std::uint64_t> start = number(range.substr(0, dash), 16);
        const std::optional<std::uint64_t> stop =
            dash == std::string_view::npos ? std::nullopt : number(range.substr(dash + 1), 16);
        if (!inode || !start || !stop || permissions.size() != 4) {
            refuse("the memory map has a line it cannot read");
        }
        if (permissions[2] != 'x') {
            continue;
        }
        const std::size_t name = rest.find_first_not_of(' ');
        mappings.push_back({*start, *stop, *inode, std::string(name == std::string_view::npos ? "" : rest.substr(name))});
    }
    return mappings;
}

pid_t tracerOf(std::string_view status) {
    constexpr std::string_view label = "TracerPid:";
    for (std::size_t line = 0; line < status.size();) {
        const std::size_t end = std::min(status.find('\n', line), status.size());
        std::string_view text = status.substr(line, end - line);
        line = end + 1;
        if (text.substr(0, label.size()) != label) {
            continue;
        }
        text.remove_prefix(label.size());
        text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
        const std::optional<std::uint64_t> tracer = number(text, 10);
        if (!tracer || *tracer > std::uint64_t(std::numeric_limits<pid_t>::max())) {
            break;
        }
        return pid_t(*tracer);
    }
    refuse("the thread's status does not say whether it is traced");
}

bool writtenCopy(std::uint64_t pageMapEntry) noexcept {
    return (pageMapEntry & (pagePresent | pageSwapped)) != 0 && (pageMapEntry & pageOfFile) == 0;
}

void requireUnchangedRootOwnedCode(int process, int executable) {
    struct stat checked {};
    if (::fstat(executable, &checked) != 0) {
        refuse("the executable cannot be examined");
    }
    requireUntraced(process);
    const std::optional<std::string> maps = procFile(process, "maps", largestMap);
    if (!maps) {
        refuse("the process's memory map cannot be read");
    }
    const std::vector<ExecutableMapping> mappings = executableMappings(*maps);
    // A process that has ended keeps its entry until it is reaped, with
    // nothing mapped: nothing in an empty map could fail a check.
    if (mappings.empty()) {
        refuse("the process has ended");
    }
    std::uint64_t code = 0;
    bool runsChecked = false;
    for (const ExecutableMapping& mapping : mappings) {
        if (mapping.inode == 0) {
            if (mapping.name != "[vdso]" && mapping.name != "[vsyscall]") {
                refuse("the process runs code from anonymous memory");
            }
            continue;
        }
        // The mapped file itself, whatever its path says now: one unlinked
        // or replaced since it was mapped is still judged as it is.
        const std::string file = "map_files/" + hex(mapping.start) + "-" + hex(mapping.end);
        struct stat status {};
        if (::fstatat(process, file.c_str(), &status, 0) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0 ||
            (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            refuse("the process runs code from " + mapping.name + ", which is not the system's or the app's");
        }
        runsChecked = runsChecked || sameFile(status, checked);
        code += mapping.end - mapping.start;
    }
    // The executable was opened before the map was read: a process that
    // executed another program in between maps only that program's code.
    if (!runsChecked) {
        refuse("the process no longer runs the executable that was checked");
    }
    if (code > largestCode) {
        refuse("the process maps more code than any app");
    }
    // Only after every mapped file passed: no page of a file that is not
    // root's is ever looked at.
    const UniqueFd pageMap(::openat(process, "pagemap", O_RDONLY | O_CLOEXEC));
    if (!pageMap) {
        refuse("the process's page map cannot be read");
    }
    for (const ExecutableMapping& mapping : mappings) {
        if (mapping.inode != 0) {
            requireUnwritten(pageMap.get(), mapping);
        }
    }
}

bool stillRuns(int process, int executable) {
    struct stat checked {};
    struct stat running {};
    return ::fstat(executable, &checked) == 0 && ::fstatat(process, "exe", &running, 0) == 0 &&
           sameFile(checked, running);
}

}  // namespace talvo::PeerProcess
