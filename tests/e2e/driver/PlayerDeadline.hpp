#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>

#include <nlohmann/json.hpp>

namespace talvo {

// The window drivers' deadline: once it has passed, `result` says
// "timedOut", `report` prints it and the process ends at once, since an
// operation may still hold its worker and nothing is left to wait for.
inline void endWhenPast(std::chrono::steady_clock::time_point deadline, nlohmann::json& result,
                        const std::function<void()>& report) {
    if (std::chrono::steady_clock::now() > deadline) {
        result["timedOut"] = true;
        report();
        std::_Exit(3);
    }
}

}  // namespace talvo
