#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "core/Bytes.hpp"

namespace talvo {

// Whole reads and writes on an open descriptor, retrying interrupted calls.
// Kept in the header so the build-time signing tool, which compiles a few
// sources without the libraries, gets them with the files that use them.

// Everything left to read from `fd`. Throws std::system_error carrying errno
// and `what` when a read fails.
inline Bytes readToEnd(int fd, const std::string& what) {
    Bytes contents;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), what);
        }
        if (count == 0) {
            return contents;
        }
        contents.insert(contents.end(), buffer, buffer + count);
    }
}

// What is left to read from `fd`, but no more than `most` + 1 bytes, so a
// caller sees that there was more than it takes without reading it all.
// Throws as readToEnd().
inline Bytes readAtMost(int fd, std::size_t most, const std::string& what) {
    Bytes contents;
    std::uint8_t buffer[65536];
    while (contents.size() <= most) {
        const std::size_t wanted = std::min(sizeof buffer, most + 1 - contents.size());
        const ssize_t count = ::read(fd, buffer, wanted);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), what);
        }
        if (count == 0) {
            break;
        }
        contents.insert(contents.end(), buffer, buffer + count);
    }
    return contents;
}

// Writes all of `data` to `fd`. Throws std::system_error carrying errno (EIO
// for a write that makes no progress) and `what` when a write fails.
inline void writeAll(int fd, BytesView data, const std::string& what) {
    while (!data.empty()) {
        const ssize_t count = ::write(fd, data.data(), data.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            throw std::system_error(count < 0 ? errno : EIO, std::generic_category(), what);
        }
        data = data.subspan(std::size_t(count));
    }
}

}  // namespace talvo
