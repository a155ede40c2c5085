#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

// What the stand-ins read of a running process from /proc.
namespace talvo::standin {

// The process's start time in clock ticks since boot (field 22 of
// /proc/<pid>/stat); nothing when there is no such process. A pid with
// another start time is another process.
std::optional<unsigned long long> processStartTicks(pid_t pid);

// The start time as a wall-clock time, to the second.
std::optional<std::time_t> processStartTime(pid_t pid);

// The full path of the process's executable; nothing when it cannot be read.
std::optional<std::string> processExecutable(pid_t pid);

// A time as ps's "lstart" writes it in the C locale: "Mon Jan  6 10:11:12 2025".
std::string formatLongStart(std::time_t time);

}  // namespace talvo::standin
