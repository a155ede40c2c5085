// A child program for the tests of the process runner and the instance
// lock. Its first argument names what it does:
//   write N            writes N bytes to standard output and exits 0
//   exit N             exits with status N
//   env                prints its environment, one variable a line
//   fds                prints every open descriptor above 2, one a line
//   hang FILE [deaf]   writes its process id to FILE, then sleeps for at
//                      most a minute; "deaf" ignores the terminate signal
//   lock FILE READY    takes an exclusive lock on FILE, writes READY, and
//                      sleeps for at most a minute
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = ::write(fd, text.data() + done, text.size() - done);
        if (count <= 0) {
            std::exit(90);
        }
        done += std::size_t(count);
    }
}

// Written under a temporary name first, so the test never reads half of it.
void writeFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".partial";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::exit(91);
    }
    writeAll(fd, text);
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        std::exit(92);
    }
}

[[noreturn]] void sleepAMinute() {
    for (int second = 0; second < 60; ++second) {
        ::sleep(1);
    }
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 64;
    }
    const std::string mode = argv[1];
    if (mode == "write" && argc == 3) {
        writeAll(1, std::string(std::strtoul(argv[2], nullptr, 10), 'x'));
        return 0;
    }
    if (mode == "exit" && argc == 3) {
        return std::atoi(argv[2]);
    }
    if (mode == "env") {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            writeAll(1, std::string(*entry) + "\n");
        }
        return 0;
    }
    if (mode == "fds") {
        DIR* directory = ::opendir("/proc/self/fd");
        if (directory == nullptr) {
            return 93;
        }
        std::string listing;
        while (const dirent* entry = ::readdir(directory)) {
            const int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd > 2 && fd != ::dirfd(directory)) {
                listing += std::string(entry->d_name) + "\n";
            }
        }
        ::closedir(directory);
        writeAll(1, listing);
        return 0;
    }
    if (mode == "hang" && (argc == 3 || argc == 4)) {
        if (argc == 4 && std::string(argv[3]) == "deaf") {
            ::signal(SIGTERM, SIG_IGN);
        }
        writeFile(argv[2], std::to_string(::getpid()));
        sleepAMinute();
    }
    if (mode == "lock" && argc == 4) {
        const int fd = ::open(argv[2], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            return 94;
        }
        writeFile(argv[3], "locked");
        sleepAMinute();
    }
    return 64;
}
