#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace talvo::test {

// Holds the threads that reach wait() until the test opens it (at most 15
// seconds, so a failing test cannot hang).
class Gate {
public:
    // A test that fails before it opens the gate still lets the held threads
    // out, and outlives them: a thread must not wake in a gate already gone.
    ~Gate() {
        std::unique_lock lock(mutex_);
        open_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return inside_ == 0; });
    }

    void wait() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        ++inside_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(15), [this] { return open_; });
        --inside_;
        changed_.notify_all();
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
    int inside_ = 0;
};

}  // namespace talvo::test
