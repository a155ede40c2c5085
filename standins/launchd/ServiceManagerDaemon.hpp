#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/SystemPaths.hpp"
#include "standins/support/JobDefinition.hpp"
#include "standins/support/Settings.hpp"

// The stand-in service manager `talvo-launchd`. It runs as root, loads job
// property lists, runs jobs in their own session with their standard streams
// in a log file, and answers one JSON request per connection on a Unix
// socket that any local user may open. Each request is authorised by the
// peer's credentials: reading is open to everyone, changing jobs is root's,
// registering the system's own services is their owner's, and the only
// thing it runs as root on someone's behalf is the management script behind
// the simulated administrator prompt.
namespace talvo::standin {

struct ServiceManagerPaths {
    std::filesystem::path socket = paths::serviceManagerSocket;
    std::filesystem::path logs = paths::serviceManagerLogDirectory;
    std::filesystem::path bundle = paths::installedApp;
    std::filesystem::path launchDaemons = paths::launchDaemonsDirectory;
    std::filesystem::path ownerDirectory = paths::installationOwnerDirectory;
};

// Who is asking, from SO_PEERCRED.
struct Peer {
    uid_t uid = 0;
    pid_t pid = 0;
};

struct Refusal {
    int code;
    std::string message;
};

// The authorisation rule, separate from the daemon so it can be read and
// tested on its own. `owner` is the installation owner, when known.
std::optional<Refusal> authorise(const Peer& peer, std::optional<uid_t> owner, const nlohmann::json& request);

// "system/<label>" or "gui/<uid>/<label>", split into domain and label.
struct Target {
    std::string domain;
    std::string label;
};
std::optional<Target> parseTarget(std::string_view text);

class ServiceManagerDaemon {
public:
    ServiceManagerDaemon(ServiceManagerPaths paths, Settings settings);
    ~ServiceManagerDaemon();
    ServiceManagerDaemon(const ServiceManagerDaemon&) = delete;
    ServiceManagerDaemon& operator=(const ServiceManagerDaemon&) = delete;

    // Loads the property lists found in the daemons directory, then serves
    // until `stop` becomes true (checked at least every 200 ms), then stops
    // every job. Throws when the socket cannot be set up.
    void serve(const std::atomic<bool>& stop);

    // One request, already authorised or not: what the socket handler calls.
    nlohmann::json handle(const Peer& peer, const nlohmann::json& request);

private:
    struct Job;
    using JobPointer = std::shared_ptr<Job>;

    nlohmann::json print(const nlohmann::json& request);
    nlohmann::json bootstrap(const nlohmann::json& request);
    nlohmann::json bootout(const nlohmann::json& request);
    nlohmann::json kickstart(const nlohmann::json& request);
    nlohmann::json approve(const nlohmann::json& request);
    nlohmann::json legacyStatus(const nlohmann::json& request);
    nlohmann::json service(const Peer& peer, const nlohmann::json& request);
    nlohmann::json administrator(const Peer& peer, const nlohmann::json& request);
    // "openLoginItems" records one opening of the Login Items settings for
    // the caller; "loginItemsOpenings" answers how many a user made.
    nlohmann::json loginItemsSettings(const Peer& peer, const nlohmann::json& request);
    // "openSettings" records one settings pane or configuration profile the
    // caller handed to System Settings ("target"); "settingsOpenings"
    // answers a user's list, oldest first.
    nlohmann::json settingsOpenings(const Peer& peer, const nlohmann::json& request);
    // Run mode's stand-in for the person approving the app's browser
    // profile in the Profiles pane: installs it with the profiles tool.
    void approveHandedProfile(uid_t uid);

    void loadInstalledDaemons();
    JobPointer load(const std::string& domain, const std::filesystem::path& plist, const std::filesystem::path& bundle,
                    uid_t runAs, std::string registration);
    JobPointer find(const std::string& domain, const std::string& label);
    // The loaded job `target` names; throws launchctl's "Could not find service".
    JobPointer existing(const Target& target);
    void start(const JobPointer& job);
    void stop(const JobPointer& job);
    void unload(const JobPointer& job);
    void stopAll();
    // After a job's exit: starts a KeepAlive job again once its throttle
    // interval since the last start has passed, unless it was stopped,
    // unloaded or started meanwhile. Runs on the job's waiting thread.
    void restartKeptAlive(const JobPointer& job);
    // Under `state_`.
    bool awaitsRestart(const JobPointer& job) const;
    std::filesystem::path logFile(const std::string& name) const;
    std::optional<uid_t> installationOwner() const;
    // Answers the one request of a connection (which it closes) within
    // one deadline for the whole exchange.
    void serveConnection(int fd, const Peer& peer);
    // A slot for one more connection of `uid`; false when none is left.
    bool takeSlot(uid_t uid);
    void releaseSlot(uid_t uid);

    const ServiceManagerPaths paths_;
    const Settings settings_;

    // Held by every request that changes jobs, across its waits, so two
    // changes of the same job never interleave. Reads take only `state_`.
    std::mutex operations_;
    std::mutex state_;
    std::condition_variable exited_;
    std::map<std::string, JobPointer> jobs_;  // by "domain/label"
    bool shuttingDown_ = false;
    std::set<std::string> loginItems_;        // "gui/<uid>" of users whose app is a login item
    std::set<std::string> heldLoginItems_;
    std::map<std::string, int> loginItemsOpenings_;  // by "gui/<uid>"
    std::map<std::string, std::vector<std::string>> settingsOpenings_;  // by "gui/<uid>"
    std::mutex slots_;
    int connections_ = 0;                     // of all users but root
    std::map<uid_t, int> connectionsByUser_;  // the same, by user
};

}  // namespace talvo::standin
