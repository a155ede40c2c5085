// Stands in for the desktop app in the end-to-end tests of a configuration
// change. Installed as the main executable of the sandbox's app bundle and
// signed as the app, it is the installed, signed app in every check the
// runtime makes, and it runs the runtime and the configuration transaction
// exactly as the app does, as the owner user. One command per run:
//
//   install NODE USER   the checks of the codes, admission, background
//                       installation, then the change to the codes' record
//   replace NODE USER   the checks of the codes and the change (a code
//                       replacement)
//   recover             finishes or undoes a change left in the journal
//   enable-software     switches the software connection on
//   save-choice PATH direct|dedicated|automatic
//                       stores one application's software choice
//   prepare-browser     prepares the browser profile; prints its "uuid" and
//                       "profileHash"
//   uninstall           the runtime's uninstall
//   apply-routing       applies the desktop routing plan through the
//                       routing helper, as the app's routing client does;
//                       prints the helper's "routing" status after it, or
//                       for a refusal the "routingError" case's name
//   model-..., window-...
//                       the app model headless (ModelDriver.cpp) and the
//                       app's window (WindowDriver.cpp; its menu bar on a
//                       display without a tray: window-menu,
//                       WindowMenuDriver.cpp; a choice through the directory
//                       dialog, then the uninstall: window-choose-uninstall,
//                       WindowChooserDriver.cpp)
//   account STEP..., update FILE
//                       the account and update models against the
//                       service's stand-in (ServiceDriver.cpp)
//
// "--kill-after OPERATION" (apply, checkConnection, ...) first makes the
// process kill itself right after that runtime operation returns, as a
// process killed in the middle of a change.
//
// It prints one JSON object: "outcome" ("done", "approval", "refused"),
// for a refusal "lifecycle" (the case's name) or "message" (the sentence),
// "detail" (the runtime's failure detail), "phases" (every journal save:
// a phase, or "deleted"), the last readiness report's "state" and
// "actual" exit address, and "seconds": how long each step took, summed
// over its calls (admission, installation and the runtime's operations), for
// bench/first_install.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TalvoMac/base/UserFacingError.hpp"
#include "TalvoMac/routing/RoutingHelperClient.hpp"
#include "TalvoMac/runtime/MacRuntime.hpp"
#include "TalvoMac/runtime/NativeJournalStore.hpp"
#include "TalvoMac/runtime/ProfileChecks.hpp"
#include "TalvoMac/runtime/StoredAccess.hpp"
#include "core/AccessCode.hpp"
#include "core/ConfigurationTransaction.hpp"
#include "core/LifecycleError.hpp"
#include "core/SystemRoutingError.hpp"
#include "platform/SystemProxySettings.hpp"
#include "tests/e2e/driver/DesktopRoutingPlan.hpp"

namespace talvo {
namespace {

// The private journal, with every save remembered for the report.
class RecordingJournalStore : public NativeJournalStore {
public:
    RecordingJournalStore(PrivateFiles files, std::vector<std::string>& phases)
        : NativeJournalStore(std::move(files)), phases_(phases) {}

    void save(const std::optional<ConfigurationJournal>& journal) override {
        NativeJournalStore::save(journal);
        phases_.push_back(journal ? std::string(ConfigurationJournal::name(journal->phase)) : "deleted");
    }

private:
    std::vector<std::string>& phases_;
};

// Seconds spent in each step, by name.
using StepTimes = std::map<std::string, double>;

// Adds the time `step` takes to `times`, whether or not it throws.
template <class Step>
void timed(StepTimes& times, const std::string& name, Step&& step) {
    const auto start = std::chrono::steady_clock::now();
    struct Add {
        StepTimes& times;
        const std::string& name;
        std::chrono::steady_clock::time_point start;
        ~Add() { times[name] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }
    } add{times, name, start};
    step();
}

// The runtime, timing each operation and killing the process once the named
// operation returned.
class ObservedRuntime : public ConfigurationRuntime {
public:
    ObservedRuntime(std::shared_ptr<MacRuntime> runtime, std::string killAfter, StepTimes& times)
        : runtime_(std::move(runtime)), killAfter_(std::move(killAfter)), times_(times) {}

    std::optional<Bytes> activeConfiguration() override { return runtime_->activeConfiguration(); }
    void check(const Bytes& candidate, std::stop_token stop) override {
        timed(times_, "check", [&] { runtime_->check(candidate, stop); });
        after("check");
    }
    void apply(const Bytes& candidate, std::stop_token stop) override {
        timed(times_, "apply", [&] { runtime_->apply(candidate, stop); });
        after("apply");
    }
    void checkConnection(const Bytes& record, std::stop_token stop) override {
        timed(times_, "checkConnection", [&] { runtime_->checkConnection(record, stop); });
        after("checkConnection");
    }
    void commit(const Bytes& candidate) override {
        timed(times_, "commit", [&] { runtime_->commit(candidate); });
        after("commit");
    }
    void restore(const std::optional<Bytes>& previous, std::stop_token stop) override {
        timed(times_, "restore", [&] { runtime_->restore(previous, stop); });
        after("restore");
    }

private:
    void after(const char* operation) const {
        if (killAfter_ == operation) {
            std::cout.flush();
            ::raise(SIGKILL);
        }
    }

    const std::shared_ptr<MacRuntime> runtime_;
    const std::string killAfter_;
    StepTimes& times_;
};

// The record of the codes, after the checks the app makes when they are
// pasted: resolved, no demonstration, complete certificates.
Bytes recordOf(const std::string& nodeCode, const std::string& userCode) {
    const AccessProfile profile = AccessCode::resolve(nodeCode, userCode);
    rejectDemonstrationProfile(profile);
    validateProfileCertificates(profile);
    return StoredAccess{nodeCode, userCode, profile.configurationData(false, std::nullopt)}.encoded();
}

int usage() {
    std::cerr << "usage: road-driver [--kill-after OPERATION] install NODE USER | replace NODE USER | recover |\n"
                 "       enable-software | save-choice PATH direct|dedicated|automatic | prepare-browser | "
                 "uninstall | apply-routing\n";
    return 2;
}

// The number of words each command takes, itself included.
std::optional<std::size_t> wordsOf(const std::string& command) {
    if (command == "install" || command == "replace" || command == "save-choice") {
        return 3;
    }
    if (command == "recover" || command == "enable-software" || command == "prepare-browser" ||
        command == "uninstall" || command == "apply-routing") {
        return 1;
    }
    return std::nullopt;
}

std::optional<bool> choiceNamed(const std::string& word) {
    if (word == "automatic") {
        return std::nullopt;
    }
    return word == "direct";
}

}  // namespace

// The "model-..." commands (ModelDriver.cpp).
int runModelDriver(int argc, char** argv);
// The "window-..." commands (WindowDriver.cpp).
int runWindowDriver(int argc, char** argv);
// The "window-menu" command (WindowMenuDriver.cpp).
int runWindowMenuDriver(int argc, char** argv);
// "window-choose-uninstall" (WindowChooserDriver.cpp).
int runWindowChooserDriver(int argc, char** argv);
// "account" and "update" against the service's stand-in (ServiceDriver.cpp).
int runServiceDriver(int argc, char** argv);

}  // namespace talvo

int main(int argc, char** argv) {
    using namespace talvo;
    if (argc > 1 && std::string(argv[1]).starts_with("model-")) {
        return runModelDriver(argc, argv);
    }
    if (argc > 1 && std::string(argv[1]) == "window-menu") {
        return runWindowMenuDriver(argc, argv);
    }
    if (argc > 1 && std::string(argv[1]) == "window-choose-uninstall") {
        return runWindowChooserDriver(argc, argv);
    }
    if (argc > 1 && std::string(argv[1]).starts_with("window-")) {
        return runWindowDriver(argc, argv);
    }
    if (argc > 1 && (std::string(argv[1]) == "account" || std::string(argv[1]) == "update")) {
        return runServiceDriver(argc, argv);
    }
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string killAfter;
    if (arguments.size() >= 2 && arguments[0] == "--kill-after") {
        killAfter = arguments[1];
        arguments.erase(arguments.begin(), arguments.begin() + 2);
    }
    if (arguments.empty()) {
        return usage();
    }
    const std::string command = arguments[0];
    if (wordsOf(command) != arguments.size() || (command == "save-choice" && arguments[2] != "direct" &&
                                                 arguments[2] != "dedicated" && arguments[2] != "automatic")) {
        return usage();
    }

    const PrivateFiles files(PrivateFiles::userRoot());
    const auto runtime =
        std::make_shared<MacRuntime>(files, SystemProxyProbe(std::make_shared<StoredSystemProxySettings>()));
    std::vector<std::string> phases;
    StepTimes seconds;
    ConfigurationTransaction transaction(std::make_shared<ObservedRuntime>(runtime, killAfter, seconds),
                                         std::make_shared<RecordingJournalStore>(files, phases),
                                         std::make_shared<OperationGate>());

    nlohmann::json result{{"outcome", "done"}};
    try {
        if (command == "recover") {
            transaction.recoverInterrupted({});
        } else if (command == "enable-software") {
            runtime->enableSoftwareConnection({});
        } else if (command == "save-choice") {
            runtime->saveSoftwareChoices(arguments[1], choiceNamed(arguments[2]));
        } else if (command == "prepare-browser") {
            const BrowserReceipt browser = runtime->prepareBrowser();
            result["uuid"] = browser.uuid;
            result["profileHash"] = browser.profileHash;
        } else if (command == "uninstall") {
            runtime->uninstall({});
        } else if (command == "apply-routing") {
            const RoutingStatus status = RoutingHelperClient().operations().applyPlan(desktopRoutingPlan(), {});
            result["routing"] = nlohmann::json::parse(textOf(status.data()));
        } else {
            const Bytes record = recordOf(arguments[1], arguments[2]);
            bool approved = true;
            if (command == "install") {
                timed(seconds, "admission", [&] { runtime->admissionPreflight({}); });
                timed(seconds, "installation", [&] { approved = runtime->installBackground({}); });
            }
            if (approved) {
                transaction.replace(record, {});
            } else {
                result["outcome"] = "approval";
            }
        }
    } catch (const LifecycleFailure& failure) {
        result["outcome"] = "refused";
        result["lifecycle"] = std::string(name(failure.error()));
    } catch (const SystemRoutingException& error) {
        result["outcome"] = "refused";
        result["routingError"] = std::string(name(error.error()));
    } catch (...) {
        result["outcome"] = "refused";
        result["message"] = MacRuntime::failureText(std::current_exception());
    }
    if (const auto detail = runtime->failureDetail()) {
        result["detail"] = *detail;
    }
    result["phases"] = phases;
    if (const auto report = runtime->lastNetworkReport()) {
        result["state"] = std::string(NetworkReadinessReport::name(report->state));
        result["actual"] = report->probe.actualIP;
    }
    result["seconds"] = seconds;
    std::cout << result.dump() << std::endl;
    return result["outcome"] == "done" ? 0 : 1;
}
