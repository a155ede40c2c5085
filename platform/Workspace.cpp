#include "platform/Workspace.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

#include "core/UniqueFd.hpp"
#include "platform/SignatureRecord.hpp"

namespace talvo {
namespace {

// The only outside addresses the workspace hands on: web pages over https.
// Anything else (a local file, a script, an option for the program) is
// refused, whoever would open it.
bool isWebPage(const std::string& url) {
    return url.starts_with("https://");
}

}  // namespace

LinuxWorkspace::LinuxWorkspace(Desktop desktop, ServiceManagerChannel settings)
    : desktop_(std::move(desktop)), settings_(std::move(settings)) {}

bool LinuxWorkspace::openURL(const std::string& url) noexcept {
    try {
        if (url.starts_with(settingsScheme)) {
            return openSettings(url);
        }
        if (isWebPage(url) && desktop_.openURL) {
            return desktop_.openURL(url);
        }
    } catch (...) {
    }
    return false;
}

bool LinuxWorkspace::openFile(const std::filesystem::path& file) noexcept {
    try {
        if (!file.is_absolute()) {
            return false;
        }
        if (file.extension() == profileExtension) {
            return openSettings(file.string());
        }
        return desktop_.openFile && desktop_.openFile(file);
    } catch (...) {
        return false;
    }
}

void LinuxWorkspace::openURL(const std::string& url, const std::filesystem::path& application) {
    if (!isWebPage(url)) {
        throw std::invalid_argument("only an https: address opens in an application");
    }
    const std::filesystem::path program = mainExecutable(application);
    startDetached(program, {program.filename().string(), url});
}

void LinuxWorkspace::activateFileViewerSelecting(const std::filesystem::path& item) noexcept {
    try {
        if (desktop_.openFile && item.is_absolute()) {
            desktop_.openFile(item.parent_path());
        }
    } catch (...) {
    }
}

bool LinuxWorkspace::openSettings(const std::string& target) noexcept {
    try {
        settings_.request({{"op", "openSettings"}, {"target", target}});
        return true;
    } catch (...) {
        return false;
    }
}

std::filesystem::path LinuxWorkspace::mainExecutable(const std::filesystem::path& application) {
    return application / bundleMainExecutable(application);
}

void LinuxWorkspace::startDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    // Everything the children need is made before the fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const std::string path = program.string();

    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    UniqueFd readEnd(pipeEnds[0]);
    UniqueFd writeEnd(pipeEnds[1]);
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) {
        throw std::system_error(errno, std::generic_category(), "open /dev/null");
    }

    const pid_t middle = ::fork();
    if (middle < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (middle == 0) {
        // The middle child only forks the program and ends, so the program
        // belongs to init and this process reaps everything it started.
        const pid_t program = ::fork();
        if (program < 0) {
            const int error = errno;
            (void)!::write(writeEnd.get(), &error, sizeof error);
            ::_exit(1);
        }
        if (program == 0) {
            ::setsid();
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::dup2(null.get(), STDIN_FILENO);
            ::execv(path.c_str(), argv.data());
            const int error = errno;
            (void)!::write(writeEnd.get(), &error, sizeof error);
            ::_exit(127);
        }
        ::_exit(0);
    }
    writeEnd.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes at the program's exec (close-on-exec) or carries the
    // reason it failed.
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(readEnd.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) {
        throw std::system_error(error, std::generic_category(), "start " + path);
    }
    if (got < 0) {
        throw std::system_error(errno, std::generic_category(), "start " + path);
    }
}

}  // namespace talvo
