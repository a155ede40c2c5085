#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

#include <QMetaObject>
#include <QObject>

#include "core/Cancellation.hpp"

namespace talvo {

// Sets a window model's published field and signals only when its value
// changes.
template <class Model, class Value>
void changeField(Model& model, Value& field, Value value, void (Model::*changed)()) {
    if (field != value) {
        field = std::move(value);
        emit(model.*changed)();
    }
}

// What a window model's flow needs on its own thread: its stop token and
// the way to the model's (GUI) thread, where it waits until a change is
// made, so fields change only there.
struct ModelFlow {
    std::stop_token stop;
    QObject* model;

    void gui(const std::function<void()>& change) const {
        QMetaObject::invokeMethod(model, change, Qt::BlockingQueuedConnection);
    }

    // Makes `change` on the model's thread unless the flow was stopped
    // before it got there, and then throws TaskCancelled instead. The stop
    // is asked on that thread too, so a cancel handled before the change
    // always wins, even one that came after the flow's last check.
    void guiUnlessStopped(const std::function<void()>& change) const {
        bool made = false;
        gui([&] {
            if (!stop.stop_requested()) {
                change();
                made = true;
            }
        });
        if (!made) {
            throw TaskCancelled();
        }
    }
};

// Runs a model's flow on a thread of its own. The thread holds the model
// until the flow ends, so a window that drops its model meanwhile leaves
// nothing pointing at a destroyed one; the outcome (the flow's error, or
// none, and whether it was stopped) is handed to `finish` on the model's
// thread.
template <class Model>
void startModelFlow(std::shared_ptr<Model> self, std::stop_source source,
                    std::function<void(const ModelFlow&)> body,
                    void (*finish)(Model& model, std::exception_ptr error, bool stopped)) {
    std::thread([self = std::move(self), source, body = std::move(body), finish] {
        const ModelFlow flow{source.get_token(), self.get()};
        std::exception_ptr error;
        try {
            body(flow);
        } catch (...) {
            error = std::current_exception();
        }
        flow.gui([&] { finish(*self, error, source.stop_requested()); });
    }).detach();
}

}  // namespace talvo
