#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/VirtualDisplay.hpp"

// A virtual display inside the sandbox and the copies of the app that
// scripts/run's inside part starts on it as the owner, as it does in the
// stand-in macOS. The destructor ends every copy still running, then the
// display.
namespace talvo::e2e {

class DisplayRun {
public:
    // The window's title, by which the tests find it.
    static constexpr const char* windowTitle = "Talvo IP · 连接设置";

    DisplayRun() = default;
    ~DisplayRun();
    DisplayRun(const DisplayRun&) = delete;
    DisplayRun& operator=(const DisplayRun&) = delete;

    bool displayUp() const { return display_.up(); }
    // ":N", the display the copies show on.
    std::string name() const { return display_.name(); }

    // One more copy: scripts/run's inside part in a process group of its
    // own; the script's process.
    pid_t startCopy();
    // Whether the copy's script still runs.
    bool running(pid_t copy);
    // Sends `signal` to the copy's script alone and waits up to `limit` for
    // it to end; true when it has, with its wait status in `status`.
    bool end(pid_t copy, int signal, std::chrono::seconds limit, int& status);

    // What an X client prints on the display; limited in time.
    std::string onDisplay(const std::string& command) const;
    // The ids of the top-level windows of the display, the top one first,
    // and of those titled `title`.
    std::vector<std::string> stacking() const;
    std::vector<std::string> windowsTitled(const std::string& title) const;

private:
    const VirtualDisplay display_;
    std::vector<pid_t> copies_;
};

}  // namespace talvo::e2e
