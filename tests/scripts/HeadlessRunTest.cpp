// scripts/run on a machine with no display, as a newcomer starts it: the
// window of the app running in the sandbox is drawn on a virtual display
// outside it, which a VNC viewer reaches on the loopback only, and
// everything the run started ends with it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string windowTitle = "Talvo IP · 连接设置";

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

class HeadlessRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "scripts/run starts the stand-in macOS, which needs root.";
        }
        const char* build = std::getenv("TALVO_BUILD_DIR");
        ASSERT_NE(build, nullptr);
        build_ = build;
    }

    void TearDown() override {
        // A backstop only: the test itself ends the run as Ctrl-C would.
        if (script_ > 0) {
            ::kill(-script_, SIGKILL);
            ::waitpid(script_, nullptr, 0);
        }
        if (outputFd_ >= 0) {
            ::close(outputFd_);
        }
    }

    // Starts scripts/run with no display, in a session of its own (so no
    // terminal), its output read through a pipe.
    void start() {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        script_ = ::fork();
        ASSERT_GE(script_, 0);
        if (script_ == 0) {
            ::setsid();
            ::dup2(fds[1], STDOUT_FILENO);
            ::dup2(fds[1], STDERR_FILENO);
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ::dup2(null, STDIN_FILENO);
            ::unsetenv("DISPLAY");
            ::unsetenv("XAUTHORITY");
            ::execl("/bin/bash", "bash", TALVO_RUN_SCRIPT, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        outputFd_ = fds[0];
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
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd entry{outputFd_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(std::min<long>(left.count(), 1000))) < 0 && errno != EINTR) {
                return std::nullopt;
            }
            if (entry.revents != 0) {
                char buffer[4096];
                const ssize_t n = ::read(outputFd_, buffer, sizeof(buffer));
                if (n <= 0) {
                    return std::nullopt;
                }
                pending_.append(buffer, static_cast<std::size_t>(n));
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

    // The app's window as the X server holds it, when it is mapped.
    std::optional<Picture> windowPicture() const {
        const std::string tree = onDisplay("xwininfo -root -children");
        const std::regex line("(0x[0-9a-f]+) \"" + windowTitle + "\"");
        std::smatch match;
        if (!std::regex_search(tree, match, line)) {
            return std::nullopt;
        }
        const std::string window = match[1];
        if (onDisplay("xwininfo -id " + window).find("IsViewable") == std::string::npos) {
            return std::nullopt;
        }
        return decodePpm(onDisplay("xwd -silent -id " + window + " | xwdtopnm"));
    }

    std::string build_;
    pid_t script_ = -1;
    int outputFd_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    std::string display_;
    std::string authority_;
};

TEST_F(HeadlessRunTest, TheWindowIsDrawnOnAVirtualDisplayOutsideTheSandboxAndEverythingEndsWithTheRun) {
    start();
    // Set-up and build are no-ops on a built tree; the sandbox follows.
    const auto started = awaitLine(std::regex("Xvfb :([0-9]+)"), 300s);
    ASSERT_TRUE(started) << printed();
    display_ = (*started)[1];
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

}  // namespace
