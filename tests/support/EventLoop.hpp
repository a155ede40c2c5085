#pragma once

#include <QCoreApplication>

#include <chrono>
#include <functional>

namespace talvo::test {

// Turns the Qt event loop until the condition holds; false after 20 seconds.
inline bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}  // namespace talvo::test
