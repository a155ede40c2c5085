#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "TalvoMac/runtime/ProcessRunner.hpp"

namespace talvo::test {

// A process runner that starts nothing: each call takes the next scripted
// answer, in order, and is recorded. A call without an answer left fails
// the test's expectations with std::logic_error.
class ScriptedProcessRunner {
public:
    struct Call {
        std::filesystem::path executable;
        std::vector<std::string> arguments;
        bool captureOutput = false;
        double timeout = 0;
        // Whether the caller could still stop the child.
        bool stoppable = false;
    };
    using Answer = std::function<CommandResult(const Call&)>;

    // Exits with `status` after writing `output`.
    void answer(std::int32_t status, std::string output = {}) {
        answers_.push_back([status, output = std::move(output)](const Call&) {
            return CommandResult{status, bytesOf(output)};
        });
    }
    // Runs `answer` for the call: it may throw, or change what the test
    // watches (a clock, a file) before it returns.
    void answer(Answer answer) { answers_.push_back(std::move(answer)); }

    // The runner to hand to the component; it refers to this object.
    ProcessRunner runner() {
        return [this](const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                      bool captureOutput, double timeout, std::stop_token stop) {
            calls.push_back({executable, arguments, captureOutput, timeout, stop.stop_possible()});
            if (answers_.empty()) {
                throw std::logic_error("unexpected child " + executable.string());
            }
            Answer next = std::move(answers_.front());
            answers_.pop_front();
            return next(calls.back());
        };
    }

    std::size_t pending() const noexcept { return answers_.size(); }

    std::vector<Call> calls;

private:
    std::deque<Answer> answers_;
};

}  // namespace talvo::test
