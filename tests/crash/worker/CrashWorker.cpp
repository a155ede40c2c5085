// One step of a crash scenario, run by the kill-point sweep in a process of
// its own (see serve()): lays out the state before a change ("setup"), makes the change
// ("change"), recovers what a killed change or recovery left ("recover"), or
// recovers, writes the recovered state to a file and makes one more change
// ("recover-final"). The kill-point library, when loaded, counts the file
// changes below the directory and kills the process at the one it was given;
// a step that ends by itself prints "calls N", the number of changes of its
// killable part.
//
//   crash_worker SCENARIO STEP DIRECTORY [STATE-FILE]
//   crash_worker serve
//
// Exit status: 0 done, 2 the recovery failed, 3 the last change was refused,
// 1 anything else; the reason is printed.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "TalvoMac/runtime/InstanceLock.hpp"
#include "TalvoMac/runtime/MacRuntime.hpp"
#include "TalvoMac/runtime/NativeJournalStore.hpp"
#include "core/ConfigurationTransaction.hpp"
#include "core/DescriptorIo.hpp"
#include "core/LifecycleError.hpp"
#include "core/RootRoutingStore.hpp"
#include "core/UniqueFd.hpp"
#include "platform/Keychain.hpp"
#include "tests/TalvoMac/runtime/RuntimeFixture.hpp"
#include "tests/crash/StoreState.hpp"
#include "tests/support/SystemRoutingTesting.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// A failure of the recovery or of the change after it, told apart by the
// exit status.
struct StepFailure : std::runtime_error {
    StepFailure(int status, const std::string& what) : std::runtime_error(what), status(status) {}
    int status;
};

// Runs `step`, turning what it throws into a failure with `status`.
void expect(int status, const std::string& what, const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& error) {
        throw StepFailure(status, what + ": " + error.what());
    }
}

// Ends the killable part of the step and prints how many changes it made.
void reportCalls() {
    using Disarm = long (*)();
    if (const auto disarm = reinterpret_cast<Disarm>(::dlsym(RTLD_DEFAULT, "talvo_crash_disarm"))) {
        std::printf("calls %ld\n", disarm());
        std::fflush(stdout);
    }
}

// The app's runtime and configuration transaction over a scenario's
// directory, beside a fake system whose background is not registered.
struct MacWorld {
    explicit MacWorld(const fs::path& directory)
        : files(directory / "data"),
          system(std::make_shared<test::FakeMacSystem>()),
          runtime(std::make_shared<MacRuntime>(
              files,
              SystemProxyProbe(std::make_shared<test::FakeSystemProxySettings>(std::nullopt),
                               [] { return SystemProxyProbe::Environment{}; }),
              CredentialStore(std::string(CredentialStore::appService),
                              std::make_shared<FileKeychain>(directory / "keychain")),
              system)),
          transaction(runtime, std::make_shared<NativeJournalStore>(files), std::make_shared<OperationGate>()) {
        system->approvalStatuses = {ServiceStatus::notFound};
    }

    const PrivateFiles files;
    const std::shared_ptr<test::FakeMacSystem> system;
    const std::shared_ptr<MacRuntime> runtime;
    ConfigurationTransaction transaction;
};

// What one scenario does at each step.
class Scenario {
public:
    virtual ~Scenario() = default;
    virtual void setup() = 0;
    virtual void change() = 0;
    virtual void recover() = 0;
    virtual void finalChange() = 0;
};

// A configuration change through the transaction over the real private
// files, journal store and file keychain; the machine is faked, its daemon
// installed (the property list stays while it is stopped). The exit probe
// answers 198.18.0.1, so a candidate promising another exit fails its check.
class ConfigurationScenario : public Scenario {
public:
    ConfigurationScenario(fs::path directory, bool replacement, bool failingCheck)
        : directory_(std::move(directory)), replacement_(replacement), failingCheck_(failingCheck) {}

    void setup() override {
        World world(directory_);
        if (!world.runtime->installBackground({})) {
            throw std::runtime_error("the background was not installed");
        }
        if (replacement_) {
            world.transaction.replace(previous_, {});
        }
    }

    void change() override {
        World world(directory_);
        const Bytes& candidate = failingCheck_ ? failing_ : candidate_;
        try {
            world.transaction.replace(candidate, {});
        } catch (const LifecycleFailure& failure) {
            if (failingCheck_ && failure.error() == LifecycleError::configurationFailed) {
                return;
            }
            throw;
        }
        if (failingCheck_) {
            throw std::runtime_error("a candidate with the wrong exit was committed");
        }
    }

    void recover() override {
        World world(directory_);
        world.transaction.recoverInterrupted({});
    }

    // As the app installs anew: a service the rollback disowned is taken
    // back before the change.
    void finalChange() override {
        World world(directory_);
        const std::optional<MacReceipt> receipt = world.runtime->readReceipt();
        if ((!receipt || !receipt->serviceOwned) && !world.runtime->installBackground({})) {
            throw std::runtime_error("the background was not installed");
        }
        world.transaction.replace(final_, {});
    }

private:
    struct World : MacWorld {
        explicit World(const fs::path& directory) : MacWorld(directory) { system->daemonPlist = true; }
    };

    const fs::path directory_;
    const bool replacement_;
    const bool failingCheck_;
    const Bytes previous_ = test::recordOf(test::codesFor("node.talvo.net", "198.18.0.1"));
    const Bytes candidate_ = test::recordOf(test::codesFor("other.talvo.net", "198.18.0.1"));
    const Bytes failing_ = test::recordOf(test::codesFor("wrong.talvo.net", "198.18.0.2"));
    const Bytes final_ = test::recordOf(test::codesFor("final.talvo.net", "198.18.0.1"));
};

// A first installation (the background installed and owned, then the
// configuration through the transaction) over nothing, recovered as the app
// recovers it and then uninstalled as the app's uninstall flow does: the
// runtime's removal, the app's removal, the receipt, the lock file and the
// private directory. The runtime's removal itself must leave no temporary of
// a killed write, whatever installation it found (one killed in its first
// receipt write is the empty one). The daemon's property list is a file of
// the scenario, so that it outlives the process that installed it.
class UninstallScenario : public Scenario {
public:
    explicit UninstallScenario(fs::path directory) : directory_(std::move(directory)) {}

    void setup() override {}

    void change() override {
        World world(directory_);
        if (!world.runtime->installBackground({})) {
            throw std::runtime_error("the background was not installed");
        }
        world.transaction.replace(candidate_, {});
    }

    void recover() override {
        World world(directory_);
        if (NativeJournalStore(world.files).load()) {
            world.transaction.recoverInterrupted({});
        }
    }

    void finalChange() override {
        World world(directory_);
        std::optional<InstanceLock> lock(std::in_place, world.files);
        world.runtime->uninstall({});
        for (const auto& entry : fs::directory_iterator(world.files.root())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".") && name.ends_with(".tmp")) {
                throw std::runtime_error("the runtime's uninstall left the temporary " + name);
            }
        }
        world.system->perform(MacSystem::BackgroundAction::removeApp);
        world.files.remove(MacRuntime::receiptFile);
        world.files.remove(InstanceLock::fileName);
        lock.reset();
        world.files.removeDirectory();
    }

private:
    struct World : MacWorld {
        explicit World(const fs::path& directory) : MacWorld(directory) {
            const fs::path plist = directory / "daemon.plist";
            system->daemonPlist = fs::exists(plist);
            system->afterPerform = [this, plist](MacSystem::BackgroundAction action) {
                using Action = MacSystem::BackgroundAction;
                if (action == Action::start || action == Action::restart) {
                    std::ofstream(plist) << "daemon";
                    system->daemonPlist = true;
                } else if (action == Action::uninstall) {
                    fs::remove(plist);
                    system->daemonPlist = false;
                }
            };
        }
    };

    const fs::path directory_;
    const Bytes candidate_ = test::recordOf(test::codesFor("node.talvo.net", "198.18.0.1"));
};

// A change of the root routing store's plan, staged and then committed or
// rolled back; recovery rolls back a change left pending.
class RoutingScenario : public Scenario {
public:
    enum class Kind { create, replace, remove, rollback };

    RoutingScenario(const fs::path& directory, Kind kind) : store_(directory / "store", ::geteuid()), kind_(kind) {}

    void setup() override {
        if (kind_ != Kind::create) {
            store_.commit(store_.stage(first_, owner, std::nullopt), owner);
        }
    }

    void change() override {
        const std::optional<std::string> seen = store_.status(owner).currentHash;
        switch (kind_) {
            case Kind::create:
            case Kind::replace:
                store_.commit(store_.stage(kind_ == Kind::create ? first_ : second_, owner, seen), owner);
                return;
            case Kind::remove:
                store_.commit(store_.stage(std::nullopt, owner, seen), owner);
                return;
            case Kind::rollback:
                store_.rollback(store_.stage(second_, owner, seen), owner);
                return;
        }
    }

    void recover() override {
        if (const std::optional<Uuid> pending = store_.status(owner).pending) {
            store_.rollback(*pending, owner);
        }
    }

    void finalChange() override {
        store_.commit(store_.stage(final_, owner, store_.status(owner).currentHash), owner);
    }

private:
    static constexpr std::uint32_t owner = 501;

    RootRoutingStore store_;
    const Kind kind_;
    const SystemRoutingPlan first_ = test::desktopPlan(owner);
    const SystemRoutingPlan second_ = test::desktopPlan(owner, "/Applications/Edge Beta.app");
    const SystemRoutingPlan final_ = test::desktopPlan(owner, "/Applications/Edge Dev.app");
};

std::unique_ptr<Scenario> scenarioNamed(const std::string& name, const fs::path& directory) {
    using Kind = RoutingScenario::Kind;
    const std::map<std::string, std::function<std::unique_ptr<Scenario>()>> scenarios = {
        {"first-install", [&] { return std::make_unique<ConfigurationScenario>(directory, false, false); }},
        {"first-install-failing", [&] { return std::make_unique<ConfigurationScenario>(directory, false, true); }},
        {"replacement", [&] { return std::make_unique<ConfigurationScenario>(directory, true, false); }},
        {"replacement-failing", [&] { return std::make_unique<ConfigurationScenario>(directory, true, true); }},
        {"first-install-uninstalled", [&] { return std::make_unique<UninstallScenario>(directory); }},
        {"routing-create", [&] { return std::make_unique<RoutingScenario>(directory, Kind::create); }},
        {"routing-replace", [&] { return std::make_unique<RoutingScenario>(directory, Kind::replace); }},
        {"routing-remove", [&] { return std::make_unique<RoutingScenario>(directory, Kind::remove); }},
        {"routing-rollback", [&] { return std::make_unique<RoutingScenario>(directory, Kind::rollback); }},
    };
    const auto found = scenarios.find(name);
    if (found == scenarios.end()) {
        throw std::invalid_argument("no scenario " + name);
    }
    return found->second();
}

// One step; returns the exit status.
int runStep(const std::string& name, const std::string& step, const fs::path& directory,
            const std::optional<fs::path>& stateFile) {
    try {
        const std::unique_ptr<Scenario> scenario = scenarioNamed(name, directory);
        if (step == "setup") {
            scenario->setup();
        } else if (step == "change") {
            scenario->change();
            reportCalls();
        } else if (step == "recover") {
            expect(2, "recovery failed", [&] { scenario->recover(); });
            reportCalls();
        } else if (step == "recover-final" && stateFile) {
            expect(2, "recovery failed", [&] { scenario->recover(); });
            reportCalls();
            std::ofstream(*stateFile, std::ios::binary) << test::storeState(directory, false);
            expect(3, "the next change was refused", [&] { scenario->finalChange(); });
        } else {
            throw std::invalid_argument("no step " + step);
        }
        return 0;
    } catch (const StepFailure& failure) {
        std::printf("%s\n", failure.what());
        return failure.status;
    } catch (const std::exception& error) {
        std::printf("failed: %s\n", error.what());
        return 1;
    }
}

// Makes one change of each kind in a directory of its own and removes it,
// so that what the libraries set up once per process (the random generator,
// the JSON and text tables) is set up before the children are forked.
void warmUp() {
    std::string pattern = (::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : fs::temp_directory_path().string()) +
                          "/talvo-crash-warm-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return;
    }
    for (const char* name : {"replacement", "routing-replace"}) {
        const fs::path directory = fs::path(pattern) / name;
        fs::create_directory(directory);
        ::chmod(directory.c_str(), 0700);
        const std::unique_ptr<Scenario> scenario = scenarioNamed(name, directory);
        scenario->setup();
        scenario->change();
    }
    std::error_code ignored;
    fs::remove_all(pattern, ignored);
}

// Serves steps read from standard input, one line each: scenario, step,
// directory, kill point (-1 runs unarmed) and state file (may be empty),
// separated by tabs. Each step runs in a child forked from this process,
// which itself never touches a store the sweep looks at: a fresh process at
// a fraction of the cost of starting the program. The answer on standard output is
// "STATUS SIGNAL LENGTH\n" and the step's LENGTH bytes of output.
int serve() {
    using Arm = void (*)(const char*, long);
    const auto arm = reinterpret_cast<Arm>(::dlsym(RTLD_DEFAULT, "talvo_crash_arm"));
    warmUp();
    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<std::string> fields;
        for (std::size_t start = 0;;) {
            const std::size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) {
                break;
            }
            start = tab + 1;
        }
        if (fields.size() != 5) {
            return 1;
        }
        const long killAt = std::stol(fields[3]);
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0) {
            return 1;
        }
        const pid_t child = ::fork();
        if (child < 0) {
            return 1;
        }
        if (child == 0) {
            ::dup2(output[1], STDOUT_FILENO);
            ::dup2(output[1], STDERR_FILENO);
            if (killAt >= 0 && arm != nullptr) {
                arm(fields[2].c_str(), killAt);
            }
            const int status = runStep(fields[0], fields[1], fields[2],
                                       fields[4].empty() ? std::nullopt : std::optional<fs::path>(fields[4]));
            std::fflush(stdout);
            ::_exit(status);
        }
        ::close(output[1]);
        const UniqueFd fromChild(output[0]);
        const Bytes printed = readToEnd(fromChild.get(), "step output");
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        const std::string header = std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " +
                                   std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0) + " " +
                                   std::to_string(printed.size()) + "\n";
        writeAll(STDOUT_FILENO, viewOf(header), "answer");
        writeAll(STDOUT_FILENO, printed, "answer");
    }
    return 0;
}

}  // namespace
}  // namespace talvo

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "serve") {
        return talvo::serve();
    }
    if (argc != 4 && argc != 5) {
        std::printf("usage: crash_worker serve | crash_worker SCENARIO STEP DIRECTORY [STATE-FILE]\n");
        return 1;
    }
    return talvo::runStep(argv[1], argv[2], argv[3],
                          argc == 5 ? std::optional<std::filesystem::path>(argv[4]) : std::nullopt);
}
