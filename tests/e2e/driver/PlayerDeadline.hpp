#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include <QCoreApplication>

#include <nlohmann/json.hpp>

#include "TalvoMac/ui/TalvoMacApp.hpp"

namespace talvo {

// Whether the person may look at the app and act: the window is up, the
// model neither reads the state nor runs an operation, and what its last
// changes posted has been delivered. The menu rebuilds on the turn of the
// event loop after the change, so on a busy machine a turn that ends the
// first state read can leave a menu that still shows the read.
inline bool appIdle(TalvoMacApp& app) {
    const auto modelIdle = [&app] {
        return app.window() != nullptr && !app.model().readingSettings() && !app.model().busy();
    };
    if (!modelIdle()) {
        return false;
    }
    QCoreApplication::sendPostedEvents();
    return modelIdle();
}

// The window drivers' deadline: once it has passed, `result` says
// "timedOut" and what the person still "waitedFor", `report` prints it and
// the process ends at once, since an operation may still hold its worker
// and nothing is left to wait for.
inline void endWhenPast(std::chrono::steady_clock::time_point deadline, const std::string& waitingFor,
                        nlohmann::json& result, const std::function<void()>& report) {
    if (std::chrono::steady_clock::now() > deadline) {
        result["timedOut"] = true;
        result["waitedFor"] = waitingFor;
        report();
        std::_Exit(3);
    }
}

}  // namespace talvo
