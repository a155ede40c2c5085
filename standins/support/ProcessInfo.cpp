/*
 * Reads facts about a process from Linux's /proc. processStartTicks takes field 22 of
 * /proc/<pid>/stat; processStartTime divides it by the clock-tick rate and adds the result to the
 * boot time, btime in /proc/stat. processExecutable reads the /proc exe link. formatLongStart
 * writes a time in the local time zone with fixed English day and month names.
 */
#include "standins/support/ProcessInfo.hpp"

#include "standins/support/Settings.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <sstream>
#include <string_view>

namespace talvo::standin {

namespace {

// btime is the boot time in seconds since the epoch; none when the line is missing or does not
// start with a number.
std::optional<unsigned long long> bootTime() {
    auto stat = readTextFile("/proc/stat");
    if (!stat)
        return std::nullopt;
    std::istringstream lines(*stat);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("btime ", 0) == 0) {
            unsigned long long value = 0;
            auto text = std::string_view(line).substr(6);
            // Trailing text after the digits is ignored here.
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error == std::errc())
                return value;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<unsigned long long> processStartTicks(pid_t pid) {
    // No pid of 0 or less is looked up.
    if (pid <= 0)
        return std::nullopt;
    auto stat = readTextFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return std::nullopt;
    // The command name may hold spaces and parentheses: fields count from
    // the last ')'. After it come field 3 (state) onwards; start time is 22.
    auto close = stat->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    // Reads 20 fields, fields 3 to 22, so field ends up holding field 22.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field))
            return std::nullopt;
    }
    unsigned long long ticks = 0;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (error != std::errc() || end != field.data() + field.size())
        return std::nullopt;
    return ticks;
}

std::optional<std::time_t> processStartTime(pid_t pid) {
    auto ticks = processStartTicks(pid);
    auto boot = bootTime();
    long perSecond = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !boot || perSecond <= 0)
        return std::nullopt;
    // Whole seconds only: 12345 ticks at 100 per second count as 123 seconds after boot.
    return static_cast<std::time_t>(*boot + *ticks / static_cast<unsigned long long>(perSecond));
}

std::optional<std::string> processExecutable(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    std::array<char, 4096> buffer{};
    auto link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    if (length <= 0)
        return std::nullopt;
    // readlink does not write a terminating NUL, so the length comes from its return value.
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::string formatLongStart(std::time_t time) {
    static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm parts{};
    ::localtime_r(&time, &parts);
    char text[64];
    // "%2d" pads the day with a space, as in "Jan  6".
    std::snprintf(text, sizeof(text), "%s %s %2d %02d:%02d:%02d %d", days[static_cast<std::size_t>(parts.tm_wday)],
                  months[static_cast<std::size_t>(parts.tm_mon)], parts.tm_mday, parts.tm_hour, parts.tm_min,
                  parts.tm_sec, parts.tm_year + 1900);
    return text;
}

}  // namespace talvo::standin
