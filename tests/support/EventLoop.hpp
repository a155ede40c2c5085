#pragma once

#include <QCoreApplication>

#include <chrono>
#include <functional>

namespace talvo::test {

// Turns the Qt event loop until the condition holds; false once `limit` has
// passed.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}  // namespace talvo::test
