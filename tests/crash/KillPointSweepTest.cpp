// The kill-point sweep: every change of stored state is killed at each of
// its file-changing calls in turn, the survivor recovered in a fresh process,
// and the recovery itself killed at each of its calls. After every recovery
// the stored state must be byte for byte the old one or the new one (never a
// mix), and one more change must be accepted, ending in the state it ends in
// from anywhere, without a temporary file left.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/DescriptorIo.hpp"
#include "core/UniqueFd.hpp"
#include "tests/crash/StoreState.hpp"
#include "tests/support/TempDir.hpp"

extern char** environ;

namespace talvo {
namespace {

namespace fs = std::filesystem;

const fs::path workerProgram = TALVO_CRASH_WORKER;
const fs::path killPointLibrary = TALVO_CRASH_PRELOAD;

// How a worker ended: its exit status, or the signal that ended it.
struct Ended {
    int status = -1;
    int signal = 0;
    std::string output;

    bool killed() const { return signal == SIGKILL; }
    bool succeeded() const { return signal == 0 && status == 0; }

    // The "calls N" the worker printed, or none.
    std::optional<long> calls() const {
        const auto at = output.find("calls ");
        if (at == std::string::npos) {
            return std::nullopt;
        }
        return std::stol(output.substr(at + 6));
    }

    std::string description() const {
        return (signal ? "signal " + std::to_string(signal) : "status " + std::to_string(status)) + ": " + output;
    }
};

// A worker serving steps, each in a fresh process forked for it, under the
// kill-point library. One per thread of the sweep.
class Worker {
public:
    Worker() {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view variable(*entry);
            if (!variable.starts_with("LD_") && !variable.starts_with("TALVO_CRASH_")) {
                environment.emplace_back(variable);
            }
        }
        environment.push_back("LD_PRELOAD=" + killPointLibrary.string());
        // Bound once in the server rather than again in every forked step.
        environment.push_back("LD_BIND_NOW=1");
        std::vector<std::string> arguments = {workerProgram.string(), "serve"};
        std::vector<char*> argv = pointers(arguments);
        std::vector<char*> envp = pointers(environment);

        int requests[2];
        int answers[2];
        if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        requests_ = UniqueFd(requests[1]);
        answers_ = UniqueFd(answers[0]);
        const UniqueFd requestsIn(requests[0]);
        const UniqueFd answersOut(answers[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, requestsIn.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, answersOut.get(), 1);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            throw std::system_error(spawned, std::generic_category(), "posix_spawn");
        }
    }

    ~Worker() {
        requests_.reset();
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Runs one step of a scenario; with `killAt`, armed (0 counts without
    // killing).
    Ended run(const std::string& scenario, const std::string& step, const fs::path& directory,
              std::optional<long> killAt, const std::optional<fs::path>& stateFile = std::nullopt) {
        const std::string request = scenario + "\t" + step + "\t" + directory.string() + "\t" +
                                    std::to_string(killAt.value_or(-1)) + "\t" +
                                    (stateFile ? stateFile->string() : "") + "\n";
        writeAll(requests_.get(), viewOf(request), "request");
        std::string header;
        for (char c = 0; c != '\n';) {
            if (::read(answers_.get(), &c, 1) != 1) {
                throw std::runtime_error("the worker ended");
            }
            header.push_back(c);
        }
        Ended ended;
        std::size_t length = 0;
        std::istringstream(header) >> ended.status >> ended.signal >> length;
        ended.output.resize(length);
        for (std::size_t filled = 0; filled < length;) {
            const ssize_t count = ::read(answers_.get(), ended.output.data() + filled, length - filled);
            if (count <= 0) {
                throw std::runtime_error("the worker ended");
            }
            filled += std::size_t(count);
        }
        return ended;
    }

private:
    static std::vector<char*> pointers(std::vector<std::string>& strings) {
        std::vector<char*> out;
        for (std::string& text : strings) {
            out.push_back(text.data());
        }
        out.push_back(nullptr);
        return out;
    }

    UniqueFd requests_;
    UniqueFd answers_;
    pid_t pid_ = 0;
};

// A copy of a directory tree with its modes and links, as another process
// left it.
void copyTree(const fs::path& from, const fs::path& to) {
    struct stat status {};
    if (::lstat(from.c_str(), &status) != 0) {
        throw std::system_error(errno, std::generic_category(), from.string());
    }
    if (S_ISDIR(status.st_mode)) {
        fs::create_directory(to);
        for (const auto& entry : fs::directory_iterator(from)) {
            copyTree(entry.path(), to / entry.path().filename());
        }
    } else if (S_ISLNK(status.st_mode)) {
        fs::create_symlink(fs::read_symlink(from), to);
        return;
    } else {
        std::ofstream(to, std::ios::binary) << test::readFile(from);
    }
    ::chmod(to.c_str(), status.st_mode & 07777);
}

// Where the sweep works: a memory file system when there is one, so that the
// flushes of the stores cost nothing.
fs::path scratchParent() {
    const fs::path memory = "/dev/shm";
    return ::access(memory.c_str(), W_OK | X_OK) == 0 ? memory : fs::temp_directory_path();
}

class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string pattern = (scratchParent() / "talvo-crash-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        path_ = pattern;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct Scenario {
    const char* name;
    // A scenario whose uninterrupted end is also an old state of this one:
    // a first installation rolled back ends with the service disowned.
    const char* rolledBack;
    // Judged by its end alone: a change that is no transaction (the
    // background's installation before the configuration's) may recover to
    // a state between the old and the new one, and only the next change
    // must end where it ends from anywhere.
    bool endOnly = false;
};

const Scenario scenarios[] = {
    {"first-install-failing", nullptr},
    {"first-install", "first-install-failing"},
    {"replacement-failing", nullptr},
    {"replacement", "replacement-failing"},
    // The uninstall after a first installation killed anywhere: nothing at
    // all is left, no record and no temporary file.
    {"first-install-uninstalled", nullptr, true},
    {"routing-create", nullptr},
    {"routing-replace", nullptr},
    {"routing-remove", nullptr},
    {"routing-rollback", nullptr},
};

class KillPointSweep {
public:
    explicit KillPointSweep(const fs::path& scratch) : scratch_(scratch) {}

    // The states before and after an uninterrupted change, and the end of
    // the next change; false when even that does not work.
    bool prepare(const Scenario& scenario) {
        Worker worker;
        Prepared prepared;
        const fs::path base = scratch_ / scenario.name / "base";
        fs::create_directories(base);
        ::chmod(base.c_str(), 0700);
        const Ended setup = worker.run(scenario.name, "setup", base, std::nullopt);
        if (!setup.succeeded()) {
            fail(scenario.name, "setup", setup.description());
            return false;
        }
        prepared.base = base;
        prepared.acceptable.insert(test::storeState(base, false));

        const fs::path whole = scratch_ / scenario.name / "whole";
        copyTree(base, whole);
        const Ended change = worker.run(scenario.name, "change", whole, 0);
        if (!change.succeeded() || !change.calls()) {
            fail(scenario.name, "uninterrupted change", change.description());
            return false;
        }
        prepared.calls = *change.calls();
        const std::string after = test::storeState(whole, false);
        prepared.acceptable.insert(after);
        if (scenario.rolledBack) {
            prepared.acceptable.insert(prepared_.at(scenario.rolledBack).newState);
        }
        prepared.newState = after;
        const Ended finalChange = worker.run(scenario.name, "recover-final", whole, 0, scratch_ / "unused-state");
        if (!finalChange.succeeded()) {
            fail(scenario.name, "change after an uninterrupted one", finalChange.description());
            return false;
        }
        prepared.finalState = test::storeState(whole, true);
        prepared.endOnly = scenario.endOnly;
        prepared_[scenario.name] = prepared;
        return true;
    }

    // Every kill point of the prepared scenarios, spread over `threads`.
    void sweep(unsigned threads) {
        std::vector<std::pair<std::string, long>> jobs;
        for (const auto& [name, prepared] : prepared_) {
            for (long at = 1; at <= prepared.calls; ++at) {
                jobs.emplace_back(name, at);
            }
        }
        std::atomic<std::size_t> next = 0;
        std::vector<std::thread> pool;
        for (unsigned index = 0; index < threads; ++index) {
            pool.emplace_back([&] {
                // What ends a thread's share early (a worker that went away,
                // a copy that failed) is a failure of the sweep, not the end
                // of the test process: the thread's worker is still ended and
                // reaped, the other threads take the remaining kill points,
                // and the scratch directory is still removed.
                try {
                    Worker worker;
                    for (std::size_t job = next++; job < jobs.size(); job = next++) {
                        killChange(worker, jobs[job].first, jobs[job].second);
                    }
                } catch (const std::exception& error) {
                    fail("a thread of the sweep", "ended early", error.what());
                }
            });
        }
        for (std::thread& thread : pool) {
            thread.join();
        }
    }

    const std::map<std::string, long>& changePoints() const { return changePoints_; }
    const std::map<std::string, long>& recoveryPoints() const { return recoveryPoints_; }
    const std::vector<std::string>& failures() const { return failures_; }

private:
    struct Prepared {
        fs::path base;
        long calls = 0;
        std::set<std::string> acceptable;
        std::string newState;
        std::string finalState;
        bool endOnly = false;
    };

    void killChange(Worker& worker, const std::string& name, long at) {
        const Prepared& prepared = prepared_.at(name);
        const std::string label = name + " change killed at " + std::to_string(at);
        const fs::path killed = scratch_ / name / std::to_string(at);
        copyTree(prepared.base, killed);
        const Ended change = worker.run(name, "change", killed, at);
        count(changePoints_, name);
        if (!change.killed()) {
            fail(label, "not killed", change.description());
            return;
        }
        const fs::path left = scratch_ / name / (std::to_string(at) + "-left");
        copyTree(killed, left);
        const std::optional<long> recoveryCalls = recoverAndJudge(worker, name, label, killed);
        for (long recoveryAt = 1; recoveryCalls && recoveryAt <= *recoveryCalls; ++recoveryAt) {
            const std::string recoveryLabel = label + ", recovery killed at " + std::to_string(recoveryAt);
            const fs::path again = scratch_ / name / (std::to_string(at) + "-" + std::to_string(recoveryAt));
            copyTree(left, again);
            const Ended recovery = worker.run(name, "recover", again, recoveryAt);
            count(recoveryPoints_, name);
            if (!recovery.killed()) {
                fail(recoveryLabel, "not killed", recovery.description());
            } else {
                recoverAndJudge(worker, name, recoveryLabel, again);
            }
            fs::remove_all(again);
        }
        fs::remove_all(killed);
        fs::remove_all(left);
    }

    // Recovers what a kill left, judges the recovered state and makes the
    // next change; returns how many calls the recovery made.
    std::optional<long> recoverAndJudge(Worker& worker, const std::string& name, const std::string& label,
                                        const fs::path& directory) {
        const Prepared& prepared = prepared_.at(name);
        const fs::path stateFile = directory.string() + ".state";
        const Ended recovered = worker.run(name, "recover-final", directory, 0, stateFile);
        std::error_code ignored;
        const std::string state = fs::exists(stateFile) ? test::readFile(stateFile) : "";
        fs::remove(stateFile, ignored);
        if (recovered.signal != 0 || recovered.status == 2 || !recovered.calls()) {
            fail(label, "stuck: recovery failed", recovered.description());
            return std::nullopt;
        }
        if (!prepared.endOnly && !prepared.acceptable.contains(state)) {
            fail(label, "broken: recovered to neither the old nor the new state", state);
        }
        if (!recovered.succeeded()) {
            fail(label, "stuck: the next change failed", recovered.description());
        } else if (const std::string finalState = test::storeState(directory, true); finalState != prepared.finalState) {
            fail(label, "broken: the next change ended elsewhere", finalState);
        }
        return recovered.calls();
    }

    void count(std::map<std::string, long>& counts, const std::string& name) {
        const std::lock_guard lock(mutex_);
        ++counts[name];
    }

    void fail(const std::string& where, const std::string& what, const std::string& detail) {
        const std::lock_guard lock(mutex_);
        failures_.push_back(where + ": " + what + "\n" + detail);
    }

    const fs::path scratch_;
    std::map<std::string, Prepared> prepared_;
    std::mutex mutex_;
    std::map<std::string, long> changePoints_;
    std::map<std::string, long> recoveryPoints_;
    std::vector<std::string> failures_;
};

TEST(KillPointSweep, EveryKillRecoversToTheOldOrTheNewStateAndTheNextChangeIsAccepted) {
    const ScratchDirectory scratch;
    KillPointSweep sweep(scratch.path());
    // A developer chasing one finding may sweep one scenario alone (with the
    // scenario its old states come from).
    const char* only = std::getenv("TALVO_CRASH_SCENARIO");
    const auto selected = [&](const std::string& name) {
        return only == nullptr || name == only ||
               std::any_of(std::begin(scenarios), std::end(scenarios), [&](const Scenario& scenario) {
                   return scenario.name == std::string(only) && scenario.rolledBack && name == scenario.rolledBack;
               });
    };
    for (const Scenario& scenario : scenarios) {
        if (selected(scenario.name)) {
            sweep.prepare(scenario);
        }
    }
    sweep.sweep(std::clamp(std::thread::hardware_concurrency(), 1u, 3u));

    long total = 0;
    const auto countOf = [](const std::map<std::string, long>& counts, const char* name) {
        const auto found = counts.find(name);
        return found == counts.end() ? 0 : found->second;
    };
    for (const Scenario& scenario : scenarios) {
        if (!selected(scenario.name)) {
            continue;
        }
        const long change = countOf(sweep.changePoints(), scenario.name);
        const long recovery = countOf(sweep.recoveryPoints(), scenario.name);
        std::cout << scenario.name << ": " << change << " kill points in the change, " << recovery
                  << " in the recoveries after them\n";
        EXPECT_GT(change, 0) << scenario.name;
        total += change + recovery;
    }
    std::cout << total << " kill points, " << sweep.failures().size() << " broken or stuck\n";
    const std::size_t shown = std::min<std::size_t>(sweep.failures().size(), 20);
    for (std::size_t index = 0; index < shown; ++index) {
        ADD_FAILURE() << sweep.failures()[index];
    }
}

}  // namespace
}  // namespace talvo
