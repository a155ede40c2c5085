#include "platform/PeerProcess.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "core/DescriptorIo.hpp"
#include "core/UniqueFd.hpp"

namespace talvo::PeerProcess {
namespace {

// A process's memory map grows with its mappings; no real one comes near.
constexpr std::size_t largestMap = 16 << 20;

[[noreturn]] void refuse(const std::string& reason) { throw PeerProcessError(reason); }

std::optional<std::string> procFile(pid_t pid, std::string_view name, std::size_t most) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    try {
        Bytes contents = readAtMost(fd.get(), most, path);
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

std::string hex(std::uint64_t value) {
    char buffer[17];
    const auto [last, error] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
    return std::string(buffer, last);
}

}  // namespace

std::optional<unsigned long long> startTicks(pid_t pid) {
    const std::optional<std::string> stat = procFile(pid, "stat", 4096);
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

void requireRootOwnedCode(pid_t pid) {
    const std::optional<std::string> maps = procFile(pid, "maps", largestMap);
    if (!maps) {
        refuse("the process's memory map cannot be read");
    }
    for (const ExecutableMapping& mapping : executableMappings(*maps)) {
        if (mapping.inode == 0) {
            if (mapping.name != "[vdso]" && mapping.name != "[vsyscall]") {
                refuse("the process runs code from anonymous memory");
            }
            continue;
        }
        // The mapped file itself, whatever its path says now: one unlinked
        // or replaced since it was mapped is still judged as it is.
        const std::string file =
            "/proc/" + std::to_string(pid) + "/map_files/" + hex(mapping.start) + "-" + hex(mapping.end);
        struct stat status {};
        if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0 ||
            (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            refuse("the process runs code from " + mapping.name + ", which is not the system's or the app's");
        }
    }
}

}  // namespace talvo::PeerProcess
