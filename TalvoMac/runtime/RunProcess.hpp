#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "core/Bytes.hpp"

namespace talvo {

// How one child process ended by itself: its exit code (or, when a signal
// ended it, the signal's number) and what it wrote to standard output, at
// most 4096 bytes, empty when output was not captured.
struct CommandResult {
    std::int32_t status = 0;
    Bytes data;

    friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

// The desktop app's one way of running another program. The child gets the
// arguments as given (no shell), an environment of exactly PATH, HOME (the
// real user's) and LANG, the null device as standard input and error, and
// standard output as a pipe (when `captureOutput`) or the null device; no
// other descriptor of the app reaches it. The child is polled every 100 ms;
// a non-zero exit status is returned, not thrown.
//
// Thrown instead of a result, the child first asked to terminate and then
// killed: UserFacingError "诊断响应超出上限，已停止。" for more than 4096
// bytes of output (killed at once); "本机检查超时，已停止本次验证子进程；未停止网络后台。"
// when `timeout` seconds pass (killed 300 ms after the terminate request if
// still running); TaskCancelled when `stop` is requested (killed almost at
// once). A killed child is not waited for before the throw; it is reaped in
// the background, so none is left behind as a zombie. A child that cannot be
// started: "无法启动本机验证组件。".
CommandResult runProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                         bool captureOutput, double timeout, std::stop_token stop = {});

}  // namespace talvo
