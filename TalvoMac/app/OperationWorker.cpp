/*
 * Runs queued jobs one after another on a single worker thread and carries their effects to the
 * model's thread as queued Qt calls. The shared Control holds the model pointer, the closing flag,
 * and the one mutex and condition variable that also guard the worker's job queue and running job.
 * start and loop meet on that condition variable, and hop waits on it for a posted action to
 * finish. close clears the model, stops the running job and wakes both the loop and any hop, so
 * nothing keeps waiting after shutdown.
 */
#include "TalvoMac/app/OperationWorker.hpp"

#include <utility>

#include <QMetaObject>

namespace talvo {

void OperationWorker::Control::post(std::function<void()> action) {
    const std::lock_guard lock(mutex);
    // The lock keeps close from clearing the model between this check and the invoke. Once close
    // has run, every post is dropped.
    if (model) {
        // Queued events of one sender thread to one object arrive in order;
        // Qt drops them if the object is deleted first.
        QMetaObject::invokeMethod(model, std::move(action), Qt::QueuedConnection);
    }
}

OperationWorker::OperationWorker(QObject* model) {
    control_->model = model;
    // The thread captures this, so it must be joined before the worker dies, which the destructor
    // does through close.
    thread_ = std::thread([this] { loop(); });
}

OperationWorker::~OperationWorker() { close(); }

void OperationWorker::close() {
    // After the first close has joined the thread, thread_ is no longer joinable, so later calls
    // return here.
    if (!thread_.joinable()) {
        return;
    }
    {
        const std::lock_guard lock(control_->mutex);
        control_->model = nullptr;
        control_->closing = true;
        // Only the running job is stopped. Jobs cleared from the queue never start, and their stop
        // sources are never signalled.
        if (running_) {
            running_->request_stop();
        }
        jobs_.clear();
    }
    // Wakes the loop so it can return, and wakes any hop waiting on a post that will now be
    // dropped.
    control_->changed.notify_all();
    thread_.join();
}

std::stop_source OperationWorker::start(Job job) {
    std::stop_source stop;
    {
        const std::lock_guard lock(control_->mutex);
        jobs_.emplace_back(std::move(job), stop);
    }
    control_->changed.notify_all();
    return stop;
}

OperationWorker::Poster OperationWorker::poster() const {
    Poster poster;
    poster.control_ = control_;
    return poster;
}

void OperationWorker::loop() {
    for (;;) {
        Job job;
        std::stop_source stop;
        {
            std::unique_lock lock(control_->mutex);
            // closing is checked before the queue, so jobs still queued at close never start.
            control_->changed.wait(lock, [this] { return control_->closing || !jobs_.empty(); });
            if (control_->closing) {
                return;
            }
            std::tie(job, stop) = std::move(jobs_.front());
            jobs_.pop_front();
            // Recorded under the lock so close stops exactly the job in progress.
            running_ = stop;
        }
        try {
            job(stop.get_token());
        } catch (...) {
            // A job reports its own failures through its posts; what escapes
            // it (a hop refused while closing) has nobody left to tell.
        }
        const std::lock_guard lock(control_->mutex);
        running_.reset();
    }
}

void OperationWorker::hop(const std::function<void()>& action) {
    struct Hop {
        bool done = false;
        std::exception_ptr failure;
    };
    const auto state = std::make_shared<Hop>();
    const std::shared_ptr<Control> control = control_;
    // state is shared rather than kept on hop's stack, so the post can still mark it after a
    // cancelled hop has returned.
    control->post([control, state, &action] {
        std::exception_ptr failure;
        try {
            action();
        } catch (...) {
            failure = std::current_exception();
        }
        {
            const std::lock_guard lock(control->mutex);
            state->done = true;
            state->failure = failure;
        }
        control->changed.notify_all();
    });
    std::unique_lock lock(control->mutex);
    // The wait also ends on closing, because the post may have been dropped and nothing else would
    // wake it.
    control->changed.wait(lock, [&] { return state->done || control->closing; });
    // done is checked first, so an action that did run still reports its result or exception
    // during close.
    if (!state->done) {
        throw TaskCancelled();
    }
    if (state->failure) {
        std::rethrow_exception(state->failure);
    }
}

}  // namespace talvo
