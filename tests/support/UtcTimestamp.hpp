#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace talvo::test {

// 2026-01-02T03:04:05Z: whole seconds in UTC, the form the signed documents
// the tests make carry.
inline std::string utcTimestamp(std::chrono::sys_seconds instant) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

}  // namespace talvo::test
