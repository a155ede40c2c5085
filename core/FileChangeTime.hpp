#pragma once

#include <sys/stat.h>

#include <chrono>

namespace talvo {

// A file's change time (st_ctim), to the nanosecond the kernel keeps. The
// kernel sets it from its own clock whenever the file's contents, links or
// attributes change, and no call sets it back: a copy of a file, whatever it
// preserves of the original, gets the time it was made. The kernel's file
// clock may advance in ticks coarser than a nanosecond, so two changes close
// together can carry the same time; only a later time proves a later change.
using FileChangeTime = std::chrono::sys_time<std::chrono::nanoseconds>;

inline FileChangeTime changeTimeOf(const struct stat& status) noexcept {
    return FileChangeTime(std::chrono::seconds(status.st_ctim.tv_sec) +
                          std::chrono::nanoseconds(status.st_ctim.tv_nsec));
}

}  // namespace talvo
