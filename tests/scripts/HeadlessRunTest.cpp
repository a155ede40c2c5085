// scripts/run on a machine with no display, as a newcomer starts it: the
// window of the app running in the sandbox is drawn on a virtual display
// outside it, which a VNC viewer reaches on the loopback only, and
// everything the run started ends with it, whichever signal ends the run,
// with a virtual display or with one of the caller's. The tests run in a
// network namespace of their own, where they can take a display's abstract
// socket name without disturbing anyone else.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string windowTitle = "Talvo IP · 连接设置";
const std::string accountTitle = "Talvo IP · 我的账户";

// What a command wrote to its standard output.
std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            text.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return text;
}

bool pollFor(std::chrono::seconds limit, const auto& done) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

// A picture in netpbm's binary RGB form.
struct Picture {
    int width = 0;
    int height = 0;
    std::string rgb;
};

std::optional<Picture> decodePpm(const std::string& data) {
    std::size_t at = 0;
    const auto field = [&]() -> std::optional<long> {
        while (at < data.size() && std::isspace(static_cast<unsigned char>(data[at]))) {
            ++at;
        }
        const std::size_t start = at;
        while (at < data.size() && std::isdigit(static_cast<unsigned char>(data[at]))) {
            ++at;
        }
        return at > start ? std::optional(std::stol(data.substr(start, at - start))) : std::nullopt;
    };
    if (data.compare(0, 2, "P6") != 0) {
        return std::nullopt;
    }
    at = 2;
    const auto width = field();
    const auto height = field();
    const auto maximum = field();
    if (!width || !height || maximum != 255 || at >= data.size()) {
        return std::nullopt;
    }
    ++at;
    Picture picture{static_cast<int>(*width), static_cast<int>(*height), data.substr(at)};
    if (picture.rgb.size() != static_cast<std::size_t>(*width * *height * 3)) {
        return std::nullopt;
    }
    return picture;
}

// Drawn, not blank: next to the most common colour (the background), ink
// that differs from it clearly, on a good part of the rows.
bool drawn(const Picture& picture) {
    const auto gray = [&](int x, int y) {
        const std::size_t i = (static_cast<std::size_t>(y) * picture.width + x) * 3;
        return (static_cast<unsigned char>(picture.rgb[i]) * 30 + static_cast<unsigned char>(picture.rgb[i + 1]) * 59 +
                static_cast<unsigned char>(picture.rgb[i + 2]) * 11) /
               100;
    };
    std::map<int, int> counts;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            ++counts[gray(x, y)];
        }
    }
    if (counts.empty()) {
        return false;
    }
    const int background =
        std::max_element(counts.begin(), counts.end(), [](auto a, auto b) { return a.second < b.second; })->first;
    int inkRows = 0;
    for (int y = 0; y < picture.height; ++y) {
        int ink = 0;
        for (int x = 0; x < picture.width; ++x) {
            ink += std::abs(gray(x, y) - background) > 64 ? 1 : 0;
        }
        inkRows += ink > 4 ? 1 : 0;
    }
    return inkRows > picture.height / 4;
}

// The first row of the account window's divider: the line across the
// window between its side margins, in one colour that is not the margins'.
// The rows of controls end just above it.
std::optional<int> dividerRow(const Picture& picture) {
    const auto colour = [&](int x, int y) {
        return picture.rgb.substr((static_cast<std::size_t>(y) * picture.width + x) * 3, 3);
    };
    constexpr int margin = 30;
    for (int y = 0; y < picture.height && picture.width > 2 * margin; ++y) {
        const std::string line = colour(margin, y);
        bool across = line != colour(margin / 6, y);
        for (int x = margin; across && x < picture.width - margin; ++x) {
            across = colour(x, y) == line;
        }
        if (across) {
            return y;
        }
    }
    return std::nullopt;
}

// A process as /proc shows it; its start time tells it from a later
// process given the same id.
struct Process {
    pid_t pid = 0;
    pid_t parent = 0;
    unsigned long long start = 0;
    char state = '?';
    std::string name;
};

std::optional<Process> readProcess(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat)) {
        return std::nullopt;
    }
    // The name may hold spaces and parentheses: the fields follow the last ')'.
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) {
        return std::nullopt;
    }
    Process process{pid, 0, 0, '?', stat.substr(open + 1, close - open - 1)};
    std::istringstream fields(stat.substr(close + 2));
    std::string skipped;
    fields >> process.state >> process.parent;
    // From the process group to the interval timer, then the start time.
    for (int field = 5; field <= 21; ++field) {
        fields >> skipped;
    }
    fields >> process.start;
    return fields ? std::optional(process) : std::nullopt;
}

// `root` and every process below it.
std::vector<Process> processTree(pid_t root) {
    std::vector<Process> all;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") == std::string::npos) {
            if (const auto process = readProcess(std::stoi(name))) {
                all.push_back(*process);
            }
        }
    }
    std::vector<Process> tree;
    for (const Process& process : all) {
        if (process.pid == root) {
            tree.push_back(process);
        }
    }
    for (std::size_t next = 0; next < tree.size(); ++next) {
        for (const Process& process : all) {
            if (process.parent == tree[next].pid) {
                tree.push_back(process);
            }
        }
    }
    return tree;
}

bool alive(const Process& process) {
    const auto now = readProcess(process.pid);
    return now && now->start == process.start && now->state != 'Z';
}

std::vector<std::string> arguments(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> all;
    std::string argument;
    while (std::getline(file, argument, '\0')) {
        all.push_back(argument);
    }
    return all;
}

// The run directory scripts/sandbox keeps under build/sandbox/ for the run
// that `tree` belongs to, as its processes name it; empty when none does.
std::string sandboxRunDirectory(const std::vector<Process>& tree) {
    std::string directory;
    for (const Process& process : tree) {
        for (const std::string& argument : arguments(process.pid)) {
            if (std::regex_search(argument, std::regex("/sandbox/run\\.[^/]+$"))) {
                directory = argument;
            }
        }
    }
    return directory;
}

bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// The virtual display a run's Xvfb serves: its number and the run's display
// directory, where its cookie lies, as its arguments name them.
struct VirtualDisplayOfRun {
    std::string number;
    std::string directory;
};

std::optional<VirtualDisplayOfRun> virtualDisplayOf(const std::vector<Process>& tree) {
    for (const Process& process : tree) {
        if (process.name != "Xvfb") {
            continue;
        }
        VirtualDisplayOfRun display;
        const auto all = arguments(process.pid);
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (std::regex_match(all[i], std::regex(":[0-9]+"))) {
                display.number = all[i].substr(1);
            } else if (all[i] == "-auth" && i + 1 < all.size()) {
                display.directory = std::filesystem::path(all[i + 1]).parent_path().string();
            }
        }
        if (!display.number.empty() && !display.directory.empty()) {
            return display;
        }
    }
    return std::nullopt;
}

// Makes the test the one that inherits, while it lives, whatever its
// children leave behind when they end, so a process of the run that outlives
// the script is found below the test, and reaped there. The test's own child
// `script`, which the test waits for itself, is neither judged nor reaped
// here: a wait for any child would take its status from the test.
class AdoptedOrphans {
public:
    explicit AdoptedOrphans(const pid_t& script) : script_(script) { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    // A case that stopped half-way leaves nothing running for the next test.
    ~AdoptedOrphans() {
        endAll();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    AdoptedOrphans(const AdoptedOrphans&) = delete;
    AdoptedOrphans& operator=(const AdoptedOrphans&) = delete;

    // The processes below the test that still run, but for the script and
    // what it runs itself; those that ended are reaped.
    std::vector<Process> left() const {
        reap();
        std::vector<Process> adopted;
        std::vector<pid_t> script;
        for (const Process& process : processTree(::getpid())) {
            // The tree lists each process after its parent.
            if (process.pid == script_ || std::find(script.begin(), script.end(), process.parent) != script.end()) {
                script.push_back(process.pid);
            } else if (process.pid != ::getpid() && process.state != 'Z') {
                adopted.push_back(process);
            }
        }
        return adopted;
    }

    // Ends what is left, an X server given the time to take its socket and
    // lock file along, and waits until all of it is gone and reaped, so what
    // comes next judges only what it starts itself.
    void endAll() const {
        for (const Process& process : left()) {
            ::kill(process.pid, SIGTERM);
        }
        if (!pollFor(10s, [&] { return left().empty(); })) {
            for (const Process& process : left()) {
                ::kill(process.pid, SIGKILL);
            }
            pollFor(10s, [&] { return left().empty(); });
        }
    }

private:
    // Only the ended children the test adopted, one by one.
    void reap() const {
        for (const Process& process : processTree(::getpid())) {
            if (process.parent == ::getpid() && process.pid != script_ && process.state == 'Z') {
                ::waitpid(process.pid, nullptr, WNOHANG);
            }
        }
    }

    const pid_t& script_;
};

// Holds the name an X server takes for display `number` in the abstract
// namespace of this network namespace; the socket, or -1.
int holdAbstractDisplayName(int number) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, 1) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

bool displayFilesFree(int number) {
    const std::string n = std::to_string(number);
    return !exists("/tmp/.X11-unix/X" + n) && !exists("/tmp/.X" + n + "-lock");
}

std::string contentsOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Writes a setting of the stand-in macOS as root writes them: root's, mode
// 0644.
bool writeRootSetting(const std::string& path, const std::string& value) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const std::string text = value + "\n";
    const bool written =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fchmod(fd, 0644) == 0;
    ::close(fd);
    return written;
}

// The sandbox's owner, as scripts/sandbox makes them.
constexpr uid_t ownerId = 501;
constexpr gid_t ownerGroup = 501;

// Makes the directories `below` under `home` as the app makes its keychain's
// store there: each one the owner's, mode 0700. True when the last one is so.
bool makeOwnersDirectories(const std::filesystem::path& home, const std::filesystem::path& below) {
    std::filesystem::path at = home;
    for (const auto& part : below) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) == 0) {
            if (::chown(at.c_str(), ownerId, ownerGroup) != 0 || ::chmod(at.c_str(), 0700) != 0) {
                return false;
            }
        } else if (errno != EEXIST) {
            return false;
        }
    }
    struct stat status {};
    return ::lstat(at.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ownerId &&
           (status.st_mode & 077) == 0;
}

// A keychain store's lock, held as another process of the owner holds it
// for an operation of its own, until released.
class HeldLock {
public:
    explicit HeldLock(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
        if (fd_ >= 0 && (::fchown(fd_, ownerId, ownerGroup) != 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0)) {
            release();
        }
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    bool held() const { return fd_ >= 0; }
    void release() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_;
};

// Whether the process has `path` (as seen inside its root) open.
bool hasOpen(const Process& process, const std::string& path) {
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(process.pid) + "/fd", error)) {
        // The link names the file from the root of the process's mount
        // namespace, above the sandbox's root.
        if (std::filesystem::read_symlink(entry.path(), error).string().ends_with(path)) {
            return true;
        }
    }
    return false;
}

class HeadlessRunTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) {
            privateNetwork_ = std::system("ip link set lo up") == 0;
        }
    }

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "scripts/run starts the stand-in macOS, which needs root.";
        }
        ASSERT_TRUE(privateNetwork_) << "no network namespace of the test's own";
        const char* build = std::getenv("TALVO_BUILD_DIR");
        ASSERT_NE(build, nullptr);
        build_ = build;
    }

    void TearDown() override { endRun(); }

    // A backstop only, the tests themselves end the run: the whole run is
    // told to end as from a closing terminal, then killed.
    void endRun() {
        if (script_ > 0) {
            ::kill(-script_, SIGTERM);
            if (!pollFor(60s, [&] { return ::waitpid(script_, nullptr, WNOHANG) != 0; })) {
                ::kill(-script_, SIGKILL);
                ::waitpid(script_, nullptr, 0);
            }
        }
        script_ = -1;
        if (outputFd_ >= 0) {
            ::close(outputFd_);
        }
        outputFd_ = -1;
        stopOwnDisplay();
        if (heldName_ >= 0) {
            ::close(heldName_);
        }
        heldName_ = -1;
        pending_.clear();
        lines_.clear();
    }

    enum class Terminal { none, wrapper };

    // Starts scripts/run in a session of its own; with no display, or on
    // `display`, a local one that needs no cookie. With no terminal its
    // output is read through a pipe. Under a terminal wrapper (util-linux
    // `script`, a terminal recorder, some remote shells) it leads that
    // session with a pseudo-terminal the test holds as the wrapper would, and
    // its output is read there.
    void start(const std::optional<std::string>& display = std::nullopt, Terminal terminal = Terminal::none) {
        int fds[2];
        std::string terminalName;
        if (terminal == Terminal::wrapper) {
            fds[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(fds[0], 0);
            ASSERT_EQ(::grantpt(fds[0]), 0);
            ASSERT_EQ(::unlockpt(fds[0]), 0);
            terminalName = ::ptsname(fds[0]);
            fds[1] = -1;
        } else {
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        }
        script_ = ::fork();
        ASSERT_GE(script_, 0);
        if (script_ == 0) {
            ::setsid();
            // As from a terminal, whatever this test was started with.
            for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
                ::signal(signal, SIG_DFL);
            }
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (terminal == Terminal::wrapper) {
                const int tty = ::open(terminalName.c_str(), O_RDWR | O_CLOEXEC);
                if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) {
                    ::_exit(127);
                }
                for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
                    ::dup2(tty, fd);
                }
            } else {
                ::dup2(fds[1], STDOUT_FILENO);
                ::dup2(fds[1], STDERR_FILENO);
                const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                ::dup2(null, STDIN_FILENO);
            }
            if (display) {
                ::setenv("DISPLAY", (":" + *display).c_str(), 1);
                ::setenv("XAUTHORITY", "/nonexistent", 1);
            } else {
                ::unsetenv("DISPLAY");
                ::unsetenv("XAUTHORITY");
            }
            ::execl("/bin/bash", "bash", TALVO_RUN_SCRIPT, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (fds[1] >= 0) {
            ::close(fds[1]);
        }
        outputFd_ = fds[0];
    }

    // Reads what the run wrote, waiting at most `wait` for something to
    // come: how much came, or -1 once the run's side is closed.
    ssize_t readOutput(std::chrono::milliseconds wait) {
        pollfd entry{outputFd_, POLLIN, 0};
        const int polled = ::poll(&entry, 1, static_cast<int>(wait.count()));
        if (polled == 0 || (polled < 0 && errno == EINTR)) {
            return 0;
        }
        if (polled < 0) {
            return -1;
        }
        char buffer[4096];
        const ssize_t n = ::read(outputFd_, buffer, sizeof(buffer));
        if (n <= 0) {
            return -1;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        return n;
    }

    // Reads what the run wrote so far, so that nothing it writes waits on a
    // full pipe or terminal.
    void drainOutput() {
        while (outputFd_ >= 0 && readOutput(0ms) > 0) {
        }
    }

    // An Xvfb of the test's own, as a caller's display: the first number
    // from 90 on that it can take.
    void startOwnDisplay() {
        for (int number = 90; number < 200 && ownDisplay_ < 0; ++number) {
            if (!displayFilesFree(number)) {
                continue;
            }
            ownDisplay_ = ::fork();
            ASSERT_GE(ownDisplay_, 0);
            if (ownDisplay_ == 0) {
                const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                ::dup2(null, STDOUT_FILENO);
                ::dup2(null, STDERR_FILENO);
                // Kept as it is when the readiness check below leaves, as a
                // desktop's display is, so the app is not refused in a reset.
                ::execlp("Xvfb", "Xvfb", (":" + std::to_string(number)).c_str(), "-nolisten", "tcp", "-noreset",
                         "-screen", "0", "1280x960x24", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            display_ = std::to_string(number);
            authority_ = "/nonexistent";
            // An Xvfb that ended (the number was taken) is reaped here and
            // forgotten: its number may be another process's at once.
            const auto ended = [this] {
                if (::waitpid(ownDisplay_, nullptr, WNOHANG) != ownDisplay_) {
                    return false;
                }
                ownDisplay_ = -1;
                return true;
            };
            if (!pollFor(20s, [&] {
                    return onDisplay("xwininfo -root").find("IsViewable") != std::string::npos || ended();
                }) ||
                ownDisplay_ < 0 || ended()) {
                stopOwnDisplay();
            }
        }
        ASSERT_GT(ownDisplay_, 0) << "no display of the test's own";
    }

    void stopOwnDisplay() {
        if (ownDisplay_ > 0) {
            ::kill(ownDisplay_, SIGTERM);
            if (!pollFor(10s, [&] { return ::waitpid(ownDisplay_, nullptr, WNOHANG) != 0; })) {
                ::kill(ownDisplay_, SIGKILL);
                ::waitpid(ownDisplay_, nullptr, 0);
            }
        }
        ownDisplay_ = -1;
    }

    // Reads the script's output until `pattern` matches a line; its groups.
    std::optional<std::smatch> awaitLine(const std::regex& pattern, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            std::size_t newline;
            while ((newline = pending_.find('\n')) != std::string::npos) {
                lines_.push_back(pending_.substr(0, newline));
                pending_.erase(0, newline + 1);
                std::smatch match;
                if (std::regex_search(lines_.back(), match, pattern)) {
                    return match;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || readOutput(std::min<std::chrono::milliseconds>(left, 1s)) < 0) {
                return std::nullopt;
            }
        }
    }

    std::string printed() const {
        std::string all;
        for (const std::string& line : lines_) {
            all += line + "\n";
        }
        return all + pending_;
    }

    // An X command on the run's display, with its cookie; limited in time.
    std::string onDisplay(const std::string& command) const {
        return output("DISPLAY=:" + display_ + " XAUTHORITY='" + authority_ + "' LC_ALL=C.UTF-8 timeout 10 " + command +
                      " 2>/dev/null");
    }

    // Waits for the app's main window, reading what the run prints
    // meanwhile, so that nothing it writes waits on a full pipe and a run
    // that never shows the window says why.
    bool awaitMainWindow() {
        return pollFor(300s, [&] {
            drainOutput();
            return shownWindow().has_value();
        });
    }

    // The app's window titled `title` as the X server holds it, when it is
    // mapped; a window manager's frame may hold it.
    std::optional<std::string> shownWindow(const std::string& title = windowTitle) const {
        const std::string tree = onDisplay("xwininfo -root -tree");
        const std::regex line("(0x[0-9a-f]+) \"" + title + "\"");
        std::smatch match;
        if (!std::regex_search(tree, match, line)) {
            return std::nullopt;
        }
        const std::string window = match[1];
        if (onDisplay("xwininfo -id " + window).find("IsViewable") == std::string::npos) {
            return std::nullopt;
        }
        return window;
    }

    // Starts scripts/run with no display and reads where its virtual display
    // is; the run's directory.
    std::string startOnVirtualDisplay() {
        start();
        const auto started = awaitLine(std::regex("Xvfb :([0-9]+)"), 300s);
        EXPECT_TRUE(started) << printed();
        const auto secret = awaitLine(std::regex("is in (/\\S+)/vnc-password"), 10s);
        EXPECT_TRUE(secret) << printed();
        if (!started || !secret) {
            return {};
        }
        display_ = (*started)[1];
        authority_ = (*secret)[1].str() + "/xauthority";
        return (*secret)[1];
    }

    // Opens "我的账户" as a user would, from the "Talvo IP" menu at the left
    // of the window's menu bar, four entries up from its bottom; the account
    // window, once it shows. Tried again while it does not: the entry waits
    // for the check the app starts with.
    std::optional<std::string> openAccountWindow() const {
        std::optional<std::string> account;
        pollFor(180s, [&] {
            const auto main = shownWindow();
            if (main) {
                onDisplay("xdotool mousemove --window " + *main +
                          " 24 10 click 1 sleep 1 key Up Up Up Up sleep 0.5 key Return");
                pollFor(10s, [&] { return (account = shownWindow(accountTitle)).has_value(); });
                if (!account) {
                    onDisplay("xdotool key Escape");
                }
            }
            return account.has_value();
        });
        return account;
    }

    // Closes `window` as the window manager's close button does: the desktop
    // conventions' request, which only a window manager acts on.
    void closeByWindowManager(const std::string& window) const { onDisplay("wmctrl -i -c " + window); }

    std::optional<Picture> pictureOf(const std::string& window) const {
        return decodePpm(onDisplay("xwd -silent -id " + window + " | xwdtopnm"));
    }

    std::optional<Picture> windowPicture() const {
        const auto window = shownWindow();
        return window ? pictureOf(*window) : std::nullopt;
    }

    static inline bool privateNetwork_ = false;
    std::string build_;
    pid_t script_ = -1;
    int outputFd_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    std::string display_;
    std::string authority_;
    int heldName_ = -1;
    pid_t ownDisplay_ = -1;
};

TEST_F(HeadlessRunTest, TheWindowIsDrawnOnAVirtualDisplayOutsideTheSandboxAndEverythingEndsWithTheRun) {
    // The first number whose files are free is taken in the abstract
    // namespace alone, as by an X server of another root: the run goes on to
    // another one.
    int taken = 90;
    while (taken < 200 && (!displayFilesFree(taken) || (heldName_ = holdAbstractDisplayName(taken)) < 0)) {
        ++taken;
    }
    ASSERT_GE(heldName_, 0);
    start();
    // Set-up and build are no-ops on a built tree; the sandbox follows.
    const auto started = awaitLine(std::regex("Xvfb :([0-9]+)"), 300s);
    ASSERT_TRUE(started) << printed();
    display_ = (*started)[1];
    EXPECT_NE(display_, std::to_string(taken));
    const auto viewer = awaitLine(std::regex("VNC viewer at 127\\.0\\.0\\.1:([0-9]+)"), 10s);
    ASSERT_TRUE(viewer) << printed();
    const std::string port = (*viewer)[1];
    const auto secret = awaitLine(std::regex("is in (/\\S+/vnc-password)"), 10s);
    ASSERT_TRUE(secret) << printed();
    const std::filesystem::path password = (*secret)[1].str();
    const std::filesystem::path virtualDirectory = password.parent_path();
    authority_ = (virtualDirectory / "xauthority").string();
    const std::filesystem::path savedPicture = std::filesystem::path(build_) / "run-window.png";

    // The password: the caller's (root's here) alone, eight characters.
    struct stat status {};
    ASSERT_EQ(::stat(password.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);
    std::string word;
    std::ifstream(password) >> word;
    EXPECT_EQ(word.size(), 8U);

    // The VNC server listens on the loopback and nowhere else.
    const std::string listening = output("ss -ltnH 'sport = :" + port + "'");
    EXPECT_NE(listening.find("127.0.0.1:" + port), std::string::npos) << listening;
    for (const std::regex& any : {std::regex("0\\.0\\.0\\.0:" + port), std::regex("\\*:" + port),
                                 std::regex("\\[::\\]:" + port)}) {
        EXPECT_FALSE(std::regex_search(listening, any)) << listening;
    }
    // Nobody without the cookie gets onto the display.
    EXPECT_EQ(output("DISPLAY=:" + display_ + " XAUTHORITY=/dev/null timeout 10 xwininfo -root >/dev/null 2>&1 && "
                     "echo reached"),
              "");

    // The app's window, drawn: taken from outside the sandbox.
    std::optional<Picture> picture;
    const bool shown = pollFor(120s, [&] {
        picture = windowPicture();
        return picture && drawn(*picture);
    });
    EXPECT_TRUE(shown) << "no drawn window \"" << windowTitle << "\" on :" << display_ << "\n" << printed();
    if (picture) {
        EXPECT_GE(picture->width, 640);
        EXPECT_GE(picture->height, 690);
    }
    // The app runs in the owner's runtime directory, as a login session
    // makes it, and listens there for a second copy.
    const auto tree = processTree(script_);
    const auto app = std::find_if(tree.begin(), tree.end(), [](const Process& p) { return p.name == "Talvo IP"; });
    ASSERT_NE(app, tree.end());
    const std::string runtime = "/proc/" + std::to_string(app->pid) + "/root/run/user/501";
    ASSERT_EQ(::lstat(runtime.c_str(), &status), 0) << runtime;
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, 501U);
    EXPECT_EQ(status.st_gid, 501U);
    EXPECT_EQ(status.st_mode & 07777, 0700U);
    EXPECT_EQ(::lstat((runtime + "/com.talvo.ip.prototype.activate").c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));

    // The script's own picture follows a few seconds after the window shows.
    EXPECT_TRUE(pollFor(60s, [&] {
        std::ifstream file(savedPicture, std::ios::binary);
        char signature[8] = {};
        return file.read(signature, sizeof(signature)) && std::string(signature, 8) == "\x89PNG\r\n\x1a\n";
    })) << savedPicture;

    // Ctrl-C's TERM counterpart, to the whole run: everything it started ends.
    ASSERT_EQ(::kill(-script_, SIGTERM), 0);
    int exitStatus = 0;
    const bool ended = pollFor(60s, [&] { return ::waitpid(script_, &exitStatus, WNOHANG) == script_; });
    EXPECT_TRUE(ended) << "the script did not end on SIGTERM";
    if (ended) {
        script_ = -script_;
        EXPECT_TRUE(pollFor(20s, [&] { return ::kill(script_, 0) != 0 && errno == ESRCH; }))
            << "processes of the run outlived it";
        script_ = -1;
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X" + display_));
    EXPECT_FALSE(std::filesystem::exists(virtualDirectory));
    EXPECT_EQ(output("ss -ltnH 'sport = :" + port + "'"), "");
}

// Each signal sent to scripts/run alone, as `kill` or a service manager
// sends it, ends the run within a few seconds with the signal's status, with
// a virtual display and with the caller's: no process the run started, no
// socket or lock of its display and none of its directories are left.
TEST_F(HeadlessRunTest, EachSignalToTheScriptAloneEndsTheWholeRun) {
    for (const bool virtualDisplay : {true, false}) {
        for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
            SCOPED_TRACE(std::string(virtualDisplay ? "virtual display, " : "caller's display, ") +
                         ::strsignal(signal));
            std::string virtualDirectory;
            if (virtualDisplay) {
                start();
                const auto started = awaitLine(std::regex("Xvfb :([0-9]+)"), 300s);
                ASSERT_TRUE(started) << printed();
                display_ = (*started)[1];
                const auto secret = awaitLine(std::regex("is in (/\\S+)/vnc-password"), 10s);
                ASSERT_TRUE(secret) << printed();
                virtualDirectory = (*secret)[1];
                authority_ = virtualDirectory + "/xauthority";
            } else {
                startOwnDisplay();
                start(display_);
            }
            ASSERT_TRUE(awaitMainWindow()) << printed();

            const auto tree = processTree(script_);
            const std::string runDirectory = sandboxRunDirectory(tree);
            EXPECT_FALSE(runDirectory.empty());

            ASSERT_EQ(::kill(script_, signal), 0);
            int status = 0;
            const bool ended = pollFor(30s, [&] { return ::waitpid(script_, &status, WNOHANG) == script_; });
            EXPECT_TRUE(ended) << "the script did not end";
            if (!ended) {
                return;
            }
            script_ = -1;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal) << "wait status " << status;
            EXPECT_TRUE(pollFor(10s, [&] { return std::none_of(tree.begin(), tree.end(), alive); }));
            for (const Process& process : tree) {
                EXPECT_FALSE(alive(process)) << process.pid << " " << process.name;
            }
            if (virtualDisplay) {
                EXPECT_FALSE(exists("/tmp/.X11-unix/X" + display_));
                EXPECT_FALSE(exists("/tmp/.X" + display_ + "-lock"));
                EXPECT_FALSE(exists(virtualDirectory));
            }
            EXPECT_FALSE(runDirectory.empty() || exists(runDirectory)) << runDirectory;
            endRun();
        }
    }
}

// However its script ends, the run ends whole, at each step of its start:
// under a terminal wrapper that, told to end, gives the script TERM, KILL
// 2 s later, and then closes the terminal (as util-linux `script` does on
// Ctrl-C), and with the script killed outright and no terminal hang-up to
// reach anything else. No process the run started is left, nor its
// display's socket, lock or directory, nor the sandbox's run directory.
TEST_F(HeadlessRunTest, TheRunEndsWholeHoweverItsScriptEnds) {
    enum class Moment { displayStarts, macStarts, windowShows };
    enum class Ending { byWrapper, killedOutright };
    struct Case {
        Moment moment;
        Ending ending;
        const char* name;
    };
    const Case cases[] = {
        {Moment::displayStarts, Ending::byWrapper, "ended by the wrapper while the virtual display starts"},
        {Moment::displayStarts, Ending::killedOutright, "killed while the virtual display starts"},
        {Moment::macStarts, Ending::byWrapper, "ended by the wrapper while the stand-in macOS starts"},
        {Moment::macStarts, Ending::killedOutright, "killed while the stand-in macOS starts"},
        {Moment::windowShows, Ending::byWrapper, "ended by the wrapper right after the window shows"},
        {Moment::windowShows, Ending::killedOutright, "killed right after the window shows"},
    };
    const auto displayDirectories = [&] {
        std::vector<std::string> all;
        for (const auto& entry : std::filesystem::directory_iterator(build_)) {
            if (entry.path().filename().string().starts_with("display.")) {
                all.push_back(entry.path().string());
            }
        }
        std::sort(all.begin(), all.end());
        return all;
    };
    const AdoptedOrphans orphans(script_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto displaysBefore = displayDirectories();
        start(std::nullopt, c.ending == Ending::byWrapper ? Terminal::wrapper : Terminal::none);

        // Looked for often: the display starts within a second.
        std::vector<Process> tree;
        std::optional<VirtualDisplayOfRun> display;
        const auto reached = [&] {
            drainOutput();
            tree = processTree(script_);
            display = virtualDisplayOf(tree);
            switch (c.moment) {
            case Moment::displayStarts:
                return std::any_of(tree.begin(), tree.end(), [](const Process& p) { return p.name == "Xvfb"; });
            case Moment::macStarts:
                return !sandboxRunDirectory(tree).empty();
            case Moment::windowShows:
                if (display) {
                    display_ = display->number;
                    authority_ = display->directory + "/xauthority";
                }
                return display && shownWindow().has_value();
            }
            return false;
        };
        bool there = false;
        for (const auto deadline = Clock::now() + 300s; !(there = reached()) && Clock::now() < deadline;) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(there) << printed();
        const std::string runDirectory = sandboxRunDirectory(tree);

        if (c.ending == Ending::byWrapper) {
            ASSERT_EQ(::kill(script_, SIGTERM), 0);
            if (!pollFor(2s, [&] { return ::waitpid(script_, nullptr, WNOHANG) == script_; })) {
                ::kill(script_, SIGKILL);
                ::waitpid(script_, nullptr, 0);
            }
            // The wrapper ends, and the terminal with it.
            ::close(outputFd_);
            outputFd_ = -1;
        } else {
            ASSERT_EQ(::kill(script_, SIGKILL), 0);
            ::waitpid(script_, nullptr, 0);
        }
        script_ = -1;

        std::vector<Process> left;
        const bool ended = pollFor(60s, [&] {
            drainOutput();
            left = orphans.left();
            return left.empty();
        });
        EXPECT_TRUE(ended) << [&] {
            std::string names = "left running:";
            for (const Process& process : left) {
                names += " " + std::to_string(process.pid) + " " + process.name;
            }
            return names + "\n" + printed();
        }();
        // What was left ends now, so the next case starts clean.
        orphans.endAll();
        if (display) {
            EXPECT_FALSE(exists("/tmp/.X11-unix/X" + display->number));
            EXPECT_FALSE(exists("/tmp/.X" + display->number + "-lock"));
        }
        EXPECT_EQ(displayDirectories(), displaysBefore);
        EXPECT_FALSE(!runDirectory.empty() && exists(runDirectory)) << runDirectory;
        endRun();
    }
}

// With no display, a window manager runs on the virtual one: the account
// window gets a title bar whose close button closes it while the app goes
// on, its fixed size stays fixed, and closing the main window the same way
// quits the app and ends the whole run cleanly.
TEST_F(HeadlessRunTest, TheWindowManagerClosesTheAccountWindowAndClosingTheMainWindowEndsTheRun) {
    const std::string virtualDirectory = startOnVirtualDisplay();
    ASSERT_FALSE(virtualDirectory.empty());
    ASSERT_TRUE(awaitMainWindow()) << printed();
    const auto account = openAccountWindow();
    ASSERT_TRUE(account) << "no window \"" << accountTitle << "\"\n" << printed();

    // Framed, with a title bar, and closable and movable but not resizable.
    const std::string extents = onDisplay("xprop -id " + *account + " _NET_FRAME_EXTENTS");
    std::smatch frame;
    const bool framed = std::regex_search(extents, frame, std::regex("= [0-9]+, [0-9]+, ([0-9]+), [0-9]+"));
    EXPECT_TRUE(framed && std::stoi(frame[1]) >= 10) << extents;
    const std::string allowed = onDisplay("xprop -id " + *account + " _NET_WM_ALLOWED_ACTIONS");
    EXPECT_NE(allowed.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << allowed;
    EXPECT_NE(allowed.find("_NET_WM_ACTION_MOVE"), std::string::npos) << allowed;
    EXPECT_EQ(allowed.find("_NET_WM_ACTION_RESIZE"), std::string::npos) << allowed;

    const auto tree = processTree(script_);
    const auto app = std::find_if(tree.begin(), tree.end(), [](const Process& p) { return p.name == "Talvo IP"; });
    ASSERT_NE(app, tree.end());
    const std::string runDirectory = sandboxRunDirectory(tree);
    EXPECT_FALSE(runDirectory.empty());

    closeByWindowManager(*account);
    EXPECT_TRUE(pollFor(30s, [&] { return !shownWindow(accountTitle); })) << "the account window stayed";
    EXPECT_TRUE(alive(*app));
    EXPECT_TRUE(shownWindow().has_value());

    // Closing the main window quits; it is refused while an operation runs,
    // so asked again until the run ends.
    int status = 0;
    const bool ended = pollFor(120s, [&] {
        if (const auto main = shownWindow()) {
            closeByWindowManager(*main);
        }
        return pollFor(5s, [&] { return ::waitpid(script_, &status, WNOHANG) == script_; });
    });
    ASSERT_TRUE(ended) << "closing the main window did not end the run\n" << printed();
    script_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_TRUE(pollFor(10s, [&] { return std::none_of(tree.begin(), tree.end(), alive); }));
    for (const Process& process : tree) {
        EXPECT_FALSE(alive(process)) << process.pid << " " << process.name;
    }
    for (const char* program : {"Xvfb", "x11vnc", "openbox"}) {
        EXPECT_TRUE(std::any_of(tree.begin(), tree.end(), [&](const Process& p) { return p.name == program; }))
            << program << " was not part of the run";
    }
    EXPECT_FALSE(exists("/tmp/.X11-unix/X" + display_));
    EXPECT_FALSE(exists("/tmp/.X" + display_ + "-lock"));
    EXPECT_FALSE(exists(virtualDirectory));
    EXPECT_FALSE(runDirectory.empty() || exists(runDirectory)) << runDirectory;
}

// While the account is being saved, the window manager's close leaves the
// account window open; once the account is linked, it closes the window.
// The save is caught in the middle as a slow keychain leaves it: the
// service's stand-in holds its answer to the confirmation's look-up until
// the test holds the keychain's lock, on which the save then waits.
TEST_F(HeadlessRunTest, TheWindowManagerLeavesTheAccountWindowOpenWhileTheAccountIsBeingSaved) {
    ASSERT_FALSE(startOnVirtualDisplay().empty());
    ASSERT_TRUE(awaitMainWindow()) << printed();
    const auto account = openAccountWindow();
    ASSERT_TRUE(account) << "no window \"" << accountTitle << "\"\n" << printed();
    const auto tree = processTree(script_);
    const auto app = std::find_if(tree.begin(), tree.end(), [](const Process& p) { return p.name == "Talvo IP"; });
    ASSERT_NE(app, tree.end());
    // The stand-in macOS's files, through the app's root.
    const std::string root = "/proc/" + std::to_string(app->pid) + "/root";
    const std::string serviceLog = root + "/var/log/talvo-service.log";
    std::string code = output(build_ + "/standins/bin/issue-device-code");
    code.erase(std::min(code.size(), code.find_last_not_of('\n') + 1));
    ASSERT_TRUE(std::regex_match(code, std::regex("[A-Za-z0-9_.-]+"))) << code;

    // The window's width and the row of its divider. The row of controls
    // just above the divider is the code row (the field, "核对账户" at the
    // right) until the code is checked, then the confirmation row ("确认连接
    // 此账户" at the left), the account lines above it pushing it down.
    const auto layout = [&]() -> std::optional<std::pair<int, int>> {
        const auto picture = pictureOf(*account);
        const auto divider = picture ? dividerRow(*picture) : std::nullopt;
        return divider ? std::optional(std::pair(picture->width, *divider)) : std::nullopt;
    };
    const auto rowAbove = [](const std::pair<int, int>& shown) { return std::to_string(shown.second - 24); };
    std::optional<std::pair<int, int>> codeRow;
    ASSERT_TRUE(pollFor(60s, [&] { return (codeRow = layout()).has_value(); })) << "no divider in the account window";
    std::optional<std::pair<int, int>> checked;
    const bool confirmable = pollFor(240s, [&] {
        // The field takes nothing while the window's first look-up runs:
        // typed again then.
        if (layout() == codeRow) {
            onDisplay("xdotool mousemove --window " + *account + " 60 " + rowAbove(*codeRow) +
                      " click 1 sleep 0.5 key ctrl+a type '" + code + "'");
            onDisplay("xdotool mousemove --window " + *account + " " + std::to_string(codeRow->first - 40) + " " +
                      rowAbove(*codeRow) + " click 1");
        }
        return pollFor(20s, [&] {
            checked = layout();
            return checked && checked->second >= codeRow->second + 40;
        });
    });
    ASSERT_TRUE(confirmable) << "the code was not checked\n" << contentsOf(serviceLog);

    // The service holds its answer to the confirmation's look-up, which
    // comes after the app's keychain read.
    const std::string hold = root + "/var/db/talvo-standin/account-status";
    ASSERT_TRUE(writeRootSetting(hold, "hold")) << hold;
    const auto holds = [&] {
        const std::string log = contentsOf(serviceLog);
        const std::regex line("holding an account status answer");
        return std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator());
    };
    const auto heldBefore = holds();
    const auto held = [&] { return holds() > heldBefore; };
    const bool asked = pollFor(120s, [&] {
        onDisplay("xdotool mousemove --window " + *account + " 60 " + rowAbove(*checked) + " click 1");
        return pollFor(15s, held);
    });
    ASSERT_TRUE(asked) << "the confirmation asked the service nothing\n" << contentsOf(serviceLog);

    // The keychain's store, made as the app makes it, and its lock, taken;
    // then the answer goes out and the save waits on the lock.
    const std::string store = "/Users/talvo/Library/Keychains/TalvoIP";
    ASSERT_TRUE(makeOwnersDirectories(root + "/Users/talvo", "Library/Keychains/TalvoIP"));
    HeldLock lock(root + store + "/.lock");
    ASSERT_TRUE(lock.held());
    ASSERT_TRUE(std::filesystem::remove(hold));
    const auto saving = [&] { return hasOpen(*app, store + "/.lock"); };
    ASSERT_TRUE(pollFor(30s, saving)) << "the account was not saved\n" << contentsOf(serviceLog);

    // Closed again and again for a few seconds, well within the keychain's
    // wait for its lock: the window stays.
    for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
        closeByWindowManager(*account);
        std::this_thread::sleep_for(500ms);
    }
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(shownWindow(accountTitle).has_value()) << "the account window closed while the account was being saved";
    EXPECT_TRUE(saving()) << "the save ended before the window was closed";

    // The lock released, the account is saved and linked; then the close
    // closes the window, and the app goes on.
    lock.release();
    const auto saved = [&] {
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator entry(root + store, error), end; !error && entry != end;
             entry.increment(error)) {
            if (entry.depth() == 1 && entry->is_regular_file() && !entry->path().filename().string().starts_with(".")) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(pollFor(60s, saved)) << "no keychain item after the lock was released";
    EXPECT_TRUE(pollFor(60s, [&] {
        closeByWindowManager(*account);
        return pollFor(5s, [&] { return !shownWindow(accountTitle); });
    })) << "the account window stayed once the account was linked";
    EXPECT_TRUE(alive(*app));
    EXPECT_TRUE(shownWindow().has_value());

    // The run ends as `kill` ends it, and everything it started with it.
    ASSERT_EQ(::kill(script_, SIGTERM), 0);
    ASSERT_TRUE(pollFor(60s, [&] { return ::waitpid(script_, nullptr, WNOHANG) == script_; }));
    script_ = -1;
    EXPECT_TRUE(pollFor(30s, [&] { return std::none_of(tree.begin(), tree.end(), alive); }));
}

}  // namespace
