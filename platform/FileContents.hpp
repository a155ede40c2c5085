#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "core/Bytes.hpp"

namespace talvo {

// Everything left to read from `fd`, retrying interrupted reads. Throws
// std::system_error carrying errno and `what` when a read fails. Kept in the
// header so the build-time signing tool, which compiles the signature format
// without the platform library, gets it with the files that use it.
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

}  // namespace talvo
