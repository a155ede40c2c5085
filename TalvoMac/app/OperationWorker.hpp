#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>

#include <QObject>

#include "core/Cancellation.hpp"

namespace talvo {

// The one thread on which the app model's operations run, one at a time, as
// plain blocking code, each with its own stop source. The work reaches the
// model only through the worker's posts, which run on the model's (GUI)
// thread in the order they were posted; a post made after the model is gone
// is dropped. The GUI thread never waits for the worker: only the worker
// waits, when a job hops to the GUI thread to read a field part-way.
class OperationWorker {
public:
    using Job = std::function<void(std::stop_token)>;

    // What the worker shares with its posters: the model while it lives,
    // and the closing flag the hops wait on.
    struct Control {
        std::mutex mutex;
        std::condition_variable changed;
        QObject* model = nullptr;  // none once the worker closes
        bool closing = false;

        void post(std::function<void()> action);
    };

    // `model` is the object whose thread runs the posts; it outlives the
    // worker.
    explicit OperationWorker(QObject* model);

    // Closes the worker (below) if that has not been done.
    ~OperationWorker();

    // Stops the running job, releases a job waiting on a hop (it ends with
    // TaskCancelled), drops queued jobs and joins the thread; from then on
    // every post is dropped. The owner calls it while everything the jobs
    // reach is still whole, so a job ending meanwhile still finds the
    // worker it posts through. Idempotent; on the GUI thread.
    void close();

    OperationWorker(const OperationWorker&) = delete;
    OperationWorker& operator=(const OperationWorker&) = delete;

    // Queues `job` behind the current one and returns its stop source.
    std::stop_source start(Job job);

    // Runs `action` on the GUI thread later; from any thread.
    void post(std::function<void()> action) const { control_->post(std::move(action)); }

    // From the worker thread: runs `read` on the GUI thread and returns its
    // result (or its exception). Throws TaskCancelled when the worker is
    // closing.
    template <typename Read>
    auto onGui(Read read) -> std::invoke_result_t<Read> {
        using Result = std::invoke_result_t<Read>;
        if constexpr (std::is_void_v<Result>) {
            hop([&] { read(); });
        } else {
            std::optional<Result> result;
            hop([&] { result.emplace(read()); });
            return *std::move(result);
        }
    }

    // A poster that lives on its own: it posts while the worker lives and
    // drops everything afterwards. For callbacks that may outlive the model.
    class Poster {
    public:
        void post(std::function<void()> action) const {
            if (const auto control = control_.lock()) {
                control->post(std::move(action));
            }
        }

    private:
        friend class OperationWorker;
        std::weak_ptr<Control> control_;
    };
    Poster poster() const;

private:
    void hop(const std::function<void()>& action);
    void loop();

    const std::shared_ptr<Control> control_ = std::make_shared<Control>();
    std::deque<std::pair<Job, std::stop_source>> jobs_;
    std::optional<std::stop_source> running_;
    std::thread thread_;
};

}  // namespace talvo
