#include "TalvoMac/runtime/RunProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "TalvoMac/base/UserFacingError.hpp"
#include "core/Cancellation.hpp"
#include "core/UniqueFd.hpp"
#include "platform/HomeDirectory.hpp"
#include "platform/SystemPaths.hpp"

namespace talvo {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t outputCap = 4096;
constexpr auto pollPeriod = 100ms;
constexpr auto killGrace = 300ms;
constexpr std::string_view childLanguage = "en_US.UTF-8";
constexpr const char* nullDevice = "/dev/null";

// Sleeps for `duration`, or less when `stop` is requested.
void pause(std::chrono::milliseconds duration, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, duration, [] { return false; });
}

// One started child. Whatever way the run ends, the child is reaped: by the
// run when it exited, else in the background after it was killed, so that
// the caller need not wait for a child that is still going down.
class Child {
public:
    explicit Child(pid_t pid) noexcept : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            abandon();
        }
    }

    // Reaps the child when it has exited. The pid stays the child's until it
    // is reaped, so a signal sent before never reaches another process.
    bool running() {
        if (reaped_) {
            return false;
        }
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(pid_, &status, WNOHANG);
        } while (result < 0 && errno == EINTR);
        if (result == 0) {
            return true;
        }
        reaped_ = true;
        if (result == pid_) {
            status_ = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
        }
        return false;
    }

    std::int32_t status() const noexcept { return status_; }

    // A descriptor that becomes readable when the child exits; none when the
    // kernel cannot give one. The child is unreaped, so its pid is its own.
    UniqueFd exitDescriptor() const noexcept { return UniqueFd(int(::syscall(SYS_pidfd_open, pid_, 0))); }

    void signal(int number) noexcept {
        if (!reaped_) {
            ::kill(pid_, number);
        }
    }

    // Leaves the child, which has been killed, to a background reaper.
    void abandon() {
        if (reaped_) {
            return;
        }
        reaped_ = true;
        std::thread([pid = pid_] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }

private:
    pid_t pid_;
    bool reaped_ = false;
    std::int32_t status_ = 0;
};

[[noreturn]] void killAndThrow(Child& child, const char* sentence) {
    if (child.running()) {
        child.signal(SIGTERM);
        child.signal(SIGKILL);
    }
    child.abandon();
    throw UserFacingError(sentence);
}

// Waits between two looks at a child: until the child exits, its output is
// readable, `wake` is signalled (the run was cancelled) or `period` passes,
// so a run ends as soon as its child does and the period only bounds how
// late the deadline is noticed. Absent descriptors (-1) are left out.
void awaitChild(int exited, int output, int wake, std::chrono::milliseconds period) {
    pollfd entries[] = {{exited, POLLIN, 0}, {output, POLLIN, 0}, {wake, POLLIN, 0}};
    ::poll(entries, 3, int(period.count()));
}

// A descriptor above the three standard ones, close-on-exec, so that the
// child's descriptor set-up can never overwrite it.
UniqueFd aboveStandard(int fd) {
    UniqueFd original(fd);
    if (!original || fd > 2) {
        return original;
    }
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

[[noreturn]] void cannotStart() {
    throw UserFacingError("无法启动本机验证组件。");
}

pid_t start(const std::filesystem::path& executable, const std::vector<std::string>& arguments, int output) {
    std::string home;
    try {
        home = homeDirectory().string();
    } catch (const std::exception&) {
        cannotStart();
    }
    std::vector<std::string> environment = {
        "PATH=" + std::string(paths::childSearchPath),
        "HOME=" + home,
        "LANG=" + std::string(childLanguage),
    };
    std::vector<std::string> argumentTexts;
    argumentTexts.reserve(arguments.size() + 1);
    argumentTexts.push_back(executable.string());
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());

    std::vector<char*> argv;
    for (auto& text : argumentTexts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& text : environment) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    SpawnSetup setup;
    bool ready = ::posix_spawn_file_actions_addopen(&setup.actions, 0, nullDevice, O_RDONLY, 0) == 0;
    ready =
        ready && (output >= 0 ? ::posix_spawn_file_actions_adddup2(&setup.actions, output, 1)
                              : ::posix_spawn_file_actions_addopen(&setup.actions, 1, nullDevice, O_WRONLY, 0)) == 0;
    ready = ready && ::posix_spawn_file_actions_addopen(&setup.actions, 2, nullDevice, O_WRONLY, 0) == 0;
    // Whatever another part of the process opened without close-on-exec
    // stays out of the child as well.
    ready = ready && ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3) == 0;

    // The child starts with no blocked signals and default dispositions,
    // whatever this process changed for itself.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    ready = ready && ::posix_spawnattr_setsigmask(&setup.attributes, &none) == 0;
    ready = ready && ::posix_spawnattr_setsigdefault(&setup.attributes, &all) == 0;
    ready = ready && ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    if (!ready) {
        cannotStart();
    }

    pid_t pid = -1;
    if (::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data()) != 0) {
        cannotStart();
    }
    return pid;
}

}  // namespace

CommandResult runProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                         bool captureOutput, double timeout, std::stop_token stop) {
    UniqueFd readEnd;
    UniqueFd writeEnd;
    if (captureOutput) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            cannotStart();
        }
        readEnd = aboveStandard(ends[0]);
        writeEnd = aboveStandard(ends[1]);
        if (!readEnd || !writeEnd) {
            cannotStart();
        }
    }

    Child child(start(executable, arguments, captureOutput ? writeEnd.get() : -1));
    Bytes output;
    if (captureOutput) {
        writeEnd.reset();
        const int flags = ::fcntl(readEnd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
            killAndThrow(child, "无法安全读取检查结果，本次检查已停止。");
        }
    }
    // Once the child's output ends, only its exit is awaited.
    bool outputOpen = captureOutput;
    const auto drain = [&] {
        std::uint8_t buffer[1024];
        for (;;) {
            const ssize_t count = ::read(readEnd.get(), buffer, sizeof buffer);
            if (count <= 0) {
                outputOpen = outputOpen && count < 0 && (errno == EAGAIN || errno == EINTR);
                return;
            }
            output.insert(output.end(), buffer, buffer + count);
            if (output.size() > outputCap) {
                killAndThrow(child, "诊断响应超出上限，已停止。");
            }
        }
    };

    const UniqueFd exited = child.exitDescriptor();
    const UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const std::stop_callback wakeOnStop(stop, [&wake] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake.get(), &one, sizeof one);
    });
    const auto startTime = std::chrono::steady_clock::now();
    for (;;) {
        if (captureOutput) {
            drain();
        }
        if (!child.running()) {
            if (captureOutput) {
                drain();
            }
            return {child.status(), std::move(output)};
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - startTime;
        // Written so that a timeout that is not a number counts as passed.
        if (stop.stop_requested() || !(elapsed.count() <= timeout)) {
            child.signal(SIGTERM);
            pause(killGrace, stop);
            if (child.running()) {
                child.signal(SIGKILL);
            }
            child.abandon();
            if (stop.stop_requested()) {
                throw TaskCancelled();
            }
            throw UserFacingError("本机检查超时，已停止本次验证子进程；未停止网络后台。");
        }
        awaitChild(exited.get(), outputOpen ? readEnd.get() : -1, wake.get(), pollPeriod);
    }
}

}  // namespace talvo
