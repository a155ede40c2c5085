// Stands in for a program of a user that runs the app under a tracer, in the
// routing helper's tests. It needs no privilege: a program may trace the
// child it starts from the child's exec on. One command per run:
//
//   poke PROGRAM [ARGS...]
//       traces PROGRAM from its exec, writes one word of its code back as
//       it is (the page becomes the process's own copy, as any change of its
//       code makes it), then lets it run on untraced
//   poke-stay PROGRAM [ARGS...]
//       the same, staying attached until PROGRAM ends
//   stay PROGRAM [ARGS...]
//       traces PROGRAM until it ends and changes nothing, as strace does
//   hold SECONDS PROGRAM [ARGS...]
//       follows PROGRAM's system calls until one of its threads has connected
//       to the routing helper's channel, then leaves it stopped and
//       untraced, its request not yet sent; prints "held" (or "missed" when
//       it ended first), and kills it after SECONDS
//   stall-exe PID GO
//       (as root) follows the system calls of every thread of the routing
//       helper PID until one has read the name of a peer's executable, then
//       holds that thread there: creates GO, waits until the peer runs
//       another file (at most 20 s), and lets the helper go on untraced.
//       Prints "tracing" once it follows the helper, then "stalled" (or
//       "unchanged" when the peer ran the same file to the end)
//
// Exits with PROGRAM's exit status (hold, stall-exe: 0), 2 for a usage
// error, 3 when tracing fails.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/SystemPaths.hpp"

namespace {

[[noreturn]] void failed(const char* what) {
    std::perror(what);
    std::exit(3);
}

// Starts PROGRAM stopped before its exec, so the tracer can attach.
pid_t startStopped(char** program, bool traceMe) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (traceMe) {
            ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        } else {
            ::raise(SIGSTOP);
        }
        ::execv(program[0], program);
        ::_exit(127);
    }
    return child;
}

int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The first executable mapping of the program's own file.
unsigned long codeAddress(pid_t pid) {
    const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, permissions, offset, device, inode, path;
        fields >> range >> permissions >> offset >> device >> inode;
        std::getline(fields >> std::ws, path);
        if (permissions.size() == 4 && permissions[2] == 'x' && path == exe) {
            return std::stoul(range.substr(0, range.find('-')), nullptr, 16);
        }
    }
    failed("no code mapping");
}

int traced(char** program, bool poke, bool stay) {
    const pid_t child = startStopped(program, true);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        failed("exec stop");
    }
    if (poke) {
        const unsigned long address = codeAddress(child);
        errno = 0;
        const long word = ::ptrace(PTRACE_PEEKTEXT, child, address, nullptr);
        if (errno != 0 || ::ptrace(PTRACE_POKETEXT, child, address, word) != 0) {
            failed("poke");
        }
    }
    if (!stay) {
        ::ptrace(PTRACE_DETACH, child, nullptr, nullptr);
        ::waitpid(child, &status, 0);
        return exitStatus(status);
    }
    int signal = 0;
    for (;;) {
        ::ptrace(PTRACE_CONT, child, nullptr, signal);
        if (::waitpid(child, &status, 0) != child) {
            failed("wait");
        }
        if (!WIFSTOPPED(status)) {
            return exitStatus(status);
        }
        signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    }
}

// Follows the system calls of the traced `threads` and of those they start
// until one returns from a call that `watched` picked at its entry, with a
// result `succeeded` accepts. Returns that thread, left stopped at the
// call's exit, or 0 once `leader` (when not 0) has ended first.
pid_t followUntil(std::set<pid_t>& threads, pid_t leader,
                  const std::function<bool(pid_t, const __ptrace_syscall_info&)>& watched,
                  const std::function<bool(std::int64_t)>& succeeded) {
    std::set<pid_t> calling;
    for (;;) {
        int status = 0;
        const pid_t thread = ::waitpid(-1, &status, __WALL);
        if (thread < 0) {
            failed("wait");
        }
        if (!WIFSTOPPED(status)) {
            threads.erase(thread);
            if (thread == leader) {
                return 0;
            }
            continue;
        }
        threads.insert(thread);
        int signal = 0;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            ::ptrace(PTRACE_GET_SYSCALL_INFO, thread, sizeof info, &info);
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                if (watched(thread, info)) {
                    calling.insert(thread);
                } else {
                    calling.erase(thread);
                }
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && calling.count(thread) != 0 &&
                       succeeded(info.exit.rval)) {
                return thread;
            }
        } else if ((status >> 16) == 0 && WSTOPSIG(status) != SIGTRAP && WSTOPSIG(status) != SIGSTOP) {
            signal = WSTOPSIG(status);  // a signal for the program: delivered
        }
        ::ptrace(PTRACE_SYSCALL, thread, nullptr, signal);
    }
}

// Stops every traced thread but `held`, which is stopped already.
void stopAllBut(const std::set<pid_t>& threads, pid_t held) {
    for (const pid_t thread : threads) {
        if (thread == held) {
            continue;
        }
        int status = 0;
        ::ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr);
        while (::waitpid(thread, &status, __WALL) == thread && !WIFSTOPPED(status)) {
        }
    }
}

// Whether the sockaddr at `address` in `pid` names the routing channel.
bool namesChannel(pid_t pid, unsigned long address) {
    sockaddr_un named{};
    iovec local{&named, sizeof named};
    iovec remote{reinterpret_cast<void*>(address), sizeof named};
    if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) <= 0 || named.sun_family != AF_UNIX) {
        return false;
    }
    named.sun_path[sizeof named.sun_path - 1] = 0;
    return std::string(named.sun_path) == talvo::paths::routingChannelSocket;
}

int hold(int seconds, char** program) {
    const pid_t child = startStopped(program, false);
    int status = 0;
    if (::waitpid(child, &status, WUNTRACED) != child || !WIFSTOPPED(status)) {
        failed("stop");
    }
    if (::ptrace(PTRACE_SEIZE, child, nullptr,
                 PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL) != 0) {
        failed("seize");
    }
    ::kill(child, SIGCONT);
    std::set<pid_t> threads{child};
    const pid_t connected = followUntil(
        threads, child,
        [](pid_t thread, const __ptrace_syscall_info& call) {
            return call.entry.nr == SYS_connect && namesChannel(thread, call.entry.args[1]);
        },
        [](std::int64_t result) { return result == 0; });
    if (connected == 0) {
        std::cout << "missed" << std::endl;
        return 0;
    }
    // Every other thread stopped too, then a stop for all that outlives the
    // tracer.
    stopAllBut(threads, connected);
    ::kill(child, SIGSTOP);
    for (const pid_t thread : threads) {
        ::ptrace(PTRACE_DETACH, thread, nullptr, nullptr);
    }
    std::cout << "held" << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return 0;
}

// Whether the text at `address` in `pid` is "exe".
bool namesExecutable(pid_t pid, unsigned long address) {
    char named[4] = {};
    iovec local{named, sizeof named};
    iovec remote{reinterpret_cast<void*>(address), sizeof named};
    return ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == sizeof named && std::memcmp(named, "exe", 4) == 0;
}

// The inode behind a process's executable link, 0 when there is none.
ino_t executableOf(pid_t pid) {
    struct stat status {};
    return ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &status) == 0 ? status.st_ino : 0;
}

int stallAfterExecutableName(pid_t helper, const std::string& go) {
    // Ended by the alarm when nothing connects: the helper, never killed
    // with its tracer, goes on untraced.
    ::alarm(60);
    std::set<pid_t> threads;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(helper) + "/task")) {
        const pid_t thread = std::stoi(task.path().filename().string());
        if (::ptrace(PTRACE_SEIZE, thread, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE) != 0 ||
            ::ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) != 0) {
            failed("seize");
        }
        threads.insert(thread);
    }
    std::cout << "tracing" << std::endl;
    unsigned long directory = 0;
    const pid_t stalled = followUntil(
        threads, 0,
        [&directory](pid_t thread, const __ptrace_syscall_info& call) {
            if (call.entry.nr != SYS_readlinkat || !namesExecutable(thread, call.entry.args[1])) {
                return false;
            }
            directory = call.entry.args[0];
            return true;
        },
        [](std::int64_t result) { return result > 0; });
    // The peer is the process whose directory the stalled thread named.
    const std::filesystem::path named = std::filesystem::read_symlink(
        "/proc/" + std::to_string(helper) + "/fd/" + std::to_string(directory));
    const pid_t peer = std::stoi(named.filename().string());
    const ino_t before = executableOf(peer);
    std::ofstream(go).put('\n');
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (executableOf(peer) == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool changed = executableOf(peer) != before;
    stopAllBut(threads, stalled);
    for (const pid_t thread : threads) {
        ::ptrace(PTRACE_DETACH, thread, nullptr, nullptr);
    }
    ::alarm(0);
    std::cout << (changed ? "stalled" : "unchanged") << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 2 ? argv[1] : "";
    if (command == "poke" || command == "poke-stay" || command == "stay") {
        return traced(argv + 2, command != "stay", command != "poke");
    }
    if (command == "stall-exe" && argc == 4) {
        return stallAfterExecutableName(std::stoi(argv[2]), argv[3]);
    }
    if (command == "hold" && argc > 3) {
        return hold(std::stoi(argv[2]), argv + 3);
    }
    std::cerr << "usage" << std::endl;
    return 2;
}
