/*
 * Serves a one-line JSON protocol over a Unix socket that stands in for the platform's service
 * manager. It loads property-list jobs, runs them as root or as a user in sessions of their own,
 * and restarts kept-alive ones. It also tracks login items and settings openings, and runs an
 * administrator script behind a simulated prompt. serve publishes the socket, loads the installed
 * daemons, then gives each accepted connection a detached thread: that thread reads one request,
 * passes it through authorise and handle, and writes one reply. operations_ serialises requests
 * that change jobs and is always taken before state_, which guards the job table and the per-user
 * records; exited_ wakes stop and the restart wait whenever a job exits or is unloaded.
 */
#include "standins/launchd/ServiceManagerDaemon.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "core/Bytes.hpp"
#include "core/DescriptorIo.hpp"
#include "core/InstallationOwner.hpp"
#include "core/UniqueFd.hpp"
#include "platform/HomeDirectory.hpp"
#include "platform/SystemPaths.hpp"
#include "standins/support/AdministratorScript.hpp"
#include "standins/support/ManagedProfiles.hpp"
#include "standins/support/ProcessInfo.hpp"

namespace talvo::standin {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Error numbers in replies: launchctl's for job requests, the
// service-management domain's for registrations.
constexpr int notPermitted = 1;     // EPERM
constexpr int ioError = 5;          // EIO: a job that cannot be loaded or run
constexpr int invalidRequest = 22;  // EINVAL
constexpr int alreadyLoaded = 37;   // EALREADY
constexpr int noSuchService = 113;  // launchctl's "Could not find service"
// The codes from here down are what registrations report. load chooses between one of these and
// launchctl's codes by whether the job carries a registration.
constexpr int smAuthorization = 4;
constexpr int smJobNotFound = 6;
constexpr int smPlistNotFound = 8;
constexpr int smInvalidPlist = 10;
constexpr int smAlreadyRegistered = 12;

// A request longer than this makes readRequest give up. A line of 65536 bytes, line feed included,
// is accepted; 65537 bytes are refused.
constexpr std::size_t maximumRequest = 65536;
// Connections served at once, of all users but root together and of any
// one of them: a user who trickles requests holds only that user's slots,
// and root, who changes the jobs, always gets through.
constexpr int maximumConnections = 64;
// With 64 slots overall and 8 per user, eight users each holding their full share fill every slot
// open to users other than root.
constexpr int maximumConnectionsPerUser = 8;
// For a whole exchange, however slowly the peer sends or reads.
constexpr auto exchangeLimit = 5s;
// stop waits this long after SIGTERM and again after SIGKILL, so one stubborn job holds a request
// for up to 10 s. The launchctl client's 30 s limit covers that.
constexpr auto stopGrace = 5s;
// launchd's throttle: a kept-alive job starts again no sooner than this
// after its last start.
constexpr auto restartInterval = 10s;
// How long administrator lets the management script run before it kills the script's session and
// answers "failed".
constexpr auto administratorLimit = 120s;
// The group whose members may answer the administrator prompt, as on a Mac.
constexpr std::string_view administratorGroup = "admin";

// The only property-list names a daemon registration may name; authorise refuses any other name
// with smAuthorization.
const std::array<std::string_view, 3> systemDaemonNames = {
    "com.talvo.ip.connection.plist", "com.talvo.ip.routing.control.plist", "com.talvo.ip.routing.data.plist"};
// The one agent name an agent registration may name.
constexpr std::string_view systemAgentName = "com.talvo.ip.agent.plist";
// In a gui domain, print and approve treat this label as the login item, answered from the
// login-item sets rather than the job table.
constexpr std::string_view appIdentifier = "com.talvo.ip.prototype";
// The Profiles pane of System Settings, and the one profile run mode
// installs when it opens: the app's browser profile in the user's private
// data directory.
constexpr std::string_view profilesPane = "x-apple.systempreferences:com.apple.Profiles-Settings.extension";

// Builds home / private data directory / handed profile name for the user. It returns an empty
// string when the account or its home is unknown. openSettings refuses an empty target, so an
// empty result never matches a remembered opening.
std::string handedProfilePath(uid_t uid) {
    const auto account = userAccount(uid);
    if (!account || !account->home)
        return {};
    return (fs::path(*account->home) / paths::privateDataDirectory / handedProfileName).string();
}

// Thrown by handlers and helpers; handle turns it into a failure reply carrying this code and
// message.
struct RequestError {
    int code;
    std::string message;
};

nlohmann::json success() {
    return {{"ok", true}};
}

// The failure shape the client reads: "ok" false, a numeric "error" and a "message".
nlohmann::json failure(int code, const std::string& message) {
    return {{"ok", false}, {"error", code}, {"message", message}};
}

// Throws invalidRequest when the key is missing or is not a string, so a handler can read a
// required field in one call. An empty string passes this check.
std::string stringField(const nlohmann::json& request, const char* key) {
    auto value = request.find(key);
    if (value == request.end() || !value->is_string())
        throw RequestError{invalidRequest, std::string("the request lacks \"") + key + "\""};
    return value->get<std::string>();
}

// The request's "target", split; launchctl's refusal when it names none.
Target targetField(const nlohmann::json& request) {
    // The refusal text matches what launchctl prints for a bad target.
    auto target = parseTarget(stringField(request, "target"));
    if (!target)
        throw RequestError{invalidRequest, "Unrecognized target specifier."};
    return *target;
}

// lstat counts a symbolic link as present even when it dangles, and never follows it.
bool pathExists(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Linear search that works on the daemon-name array and on the openings vectors alike.
bool contains(const auto& list, std::string_view value) {
    for (const auto& entry : list)
        if (entry == value)
            return true;
    return false;
}

// Renders a wait status for print. An exit with code 3 reads "3", and death by signal 9 reads
// "(signal 9)".
std::string exitText(int status) {
    if (WIFEXITED(status))
        return std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("(signal ") + std::to_string(WTERMSIG(status)) + ")";
    return "(unknown)";
}

// What a child of the service manager runs, prepared in full before the
// fork: between fork and exec in a threaded process only async-signal-safe
// calls are allowed.
struct Spawn {
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    // Opened by spawnInSession for appending. The open refuses a final symbolic link.
    fs::path log;
    uid_t runAs = 0;  // 0: stays root
};

// Starts the program in a session of its own, standard input from
// /dev/null, standard output and error appended to the log, every other
// descriptor closed. Returns its pid; throws RequestError.
pid_t spawnInSession(Spawn spawn) {
    // argv and envp point into this Spawn's own strings, which is why the Spawn is taken by value
    // and lives until execve. Each array ends in the null pointer that execve needs.
    std::vector<char*> arguments;
    for (auto& argument : spawn.arguments)
        arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    std::vector<char*> environment;
    for (auto& variable : spawn.environment)
        environment.push_back(variable.data());
    environment.push_back(nullptr);

    // The account lookup and the group list are done here, before fork, because the child may make
    // no such calls.
    std::vector<gid_t> groups;
    gid_t gid = 0;
    if (spawn.runAs != 0) {
        const auto account = userAccount(spawn.runAs);
        if (!account || !account->name)
            throw RequestError{ioError, "the job's user has no account"};
        gid = account->gid;
        groups = accountGroups(*account);
    }

    // Both descriptors are close-on-exec and are closed in the parent when the function returns.
    // The child copies them onto 0, 1 and 2 with dup2, which leaves those copies open across exec.
    UniqueFd log(::open(spawn.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!log || !null)
        throw RequestError{ioError, "the log cannot be opened"};

    const uid_t runAs = spawn.runAs;
    pid_t pid = ::fork();
    if (pid < 0)
        throw RequestError{ioError, std::string("fork: ") + std::strerror(errno)};
    // The child clears the inherited signal mask and restores SIGPIPE's default, so the program
    // does not run with the daemon's signal settings. setsid then makes it a session and group
    // leader, which is what lets stop and the reaper signal everything it started as -pid.
    if (pid == 0) {
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::setsid();
        // Groups, then group, then user, in that order: once setuid drops root, the other two can
        // no longer be changed. Any failure exits rather than running the program with root's ids.
        if (runAs != 0) {
            if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(runAs) != 0)
                ::_exit(126);
        }
        // Exit 126 means the child's setup failed and 127 means execve failed. Either one appears
        // as the job's last exit code in print.
        if (::dup2(null.get(), 0) < 0 || ::dup2(log.get(), 1) < 0 || ::dup2(log.get(), 2) < 0)
            ::_exit(126);
        ::close_range(3, ~0U, 0);
        if (::chdir("/") != 0)
            ::_exit(126);
        ::umask(022);
        ::execve(spawn.program.c_str(), arguments.data(), environment.data());
        ::_exit(127);
    }
    return pid;
}

// The user a request names in "uid", or the caller when it names none.
uid_t requestedUser(const Peer& peer, const nlohmann::json& request) {
    // A "uid" that is negative, fractional or not a number is refused. authorise has already
    // allowed a "uid" only from root.
    const auto asked = request.find("uid");
    if (asked == request.end())
        return peer.uid;
    if (!asked->is_number_unsigned())
        throw RequestError{invalidRequest, "\"uid\" must be a user id"};
    return asked->get<uid_t>();
}

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline has passed.
bool readyBefore(int fd, short events, Clock::time_point deadline) {
    // The time left is rounded up to whole milliseconds, so a deadline 0.4 ms away still gets a
    // poll of 1 ms. EINTR polls again with the time recomputed; a timeout or any other poll error
    // gives false.
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, int(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// One request: its bytes up to the first line feed or the peer's
// half-close. None when it is cut off, too long or not all there by the
// deadline.
std::optional<std::string> readRequest(int fd, Clock::time_point deadline) {
    // Each receive is non-blocking, and all waiting goes through readyBefore against the one
    // exchange deadline. A peer that sends a byte at a time therefore cannot stretch the exchange
    // past that deadline.
    std::string text;
    char buffer[4096];
    while (text.size() <= maximumRequest) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        // A half-close returns whatever has arrived, even nothing. Empty text fails to parse and
        // gets the malformed-request reply.
        if (n == 0)
            return text;
        if (n < 0) {
            if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && readyBefore(fd, POLLIN, deadline)))
                continue;
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.find('\n') != std::string::npos)
            return text.size() <= maximumRequest ? std::optional(text) : std::nullopt;
    }
    return std::nullopt;
}

// Sends until every byte is out, the deadline passes or the peer fails. MSG_NOSIGNAL keeps a
// closed peer from raising SIGPIPE. Errors are dropped, because the caller closes the connection
// either way.
void sendReply(int fd, std::string_view out, Clock::time_point deadline) {
    while (!out.empty()) {
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            out.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EINTR ||
                             ((errno == EAGAIN || errno == EWOULDBLOCK) && readyBefore(fd, POLLOUT, deadline)))) {
            continue;
        } else {
            return;
        }
    }
}

}  // namespace

// Splits at the last slash, so "gui/501/job" gives domain "gui/501" and label "job". The domain
// must be "system" or "gui/" followed by something parseUid accepts. A missing slash or an empty
// label gives none.
std::optional<Target> parseTarget(std::string_view text) {
    auto slash = text.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == text.size())
        return std::nullopt;
    std::string domain(text.substr(0, slash));
    std::string label(text.substr(slash + 1));
    if (domain != "system") {
        if (domain.rfind("gui/", 0) != 0 || !parseUid(std::string_view(domain).substr(4)))
            return std::nullopt;
    }
    return Target{domain, label};
}

// Decides from the op, the caller's uid and the installation owner alone, before handle runs
// anything; none means allowed. Reads are open to everyone and job changes only to root. A service
// request must have a well-formed action, kind and name before the rule for its kind applies.
std::optional<Refusal> authorise(const Peer& peer, std::optional<uid_t> owner, const nlohmann::json& request) {
    auto op = request.find("op");
    if (op == request.end() || !op->is_string())
        return Refusal{invalidRequest, "a request without \"op\""};
    const std::string name = op->get<std::string>();
    if (name == "print" || name == "legacyStatus" || name == "consoleUser")
        return std::nullopt;
    // Anyone may open the settings and read their own openings; only root
    // names another user, for an opening as for a reading.
    if (name == "openLoginItems" || name == "openSettings" || name == "loginItemsOpenings" ||
        name == "settingsOpenings") {
        if (!request.contains("uid") || peer.uid == 0)
            return std::nullopt;
        return Refusal{notPermitted, "Operation not permitted"};
    }
    if (name == "bootstrap" || name == "bootout" || name == "kickstart" || name == "approve") {
        if (peer.uid == 0)
            return std::nullopt;
        return Refusal{notPermitted, "Operation not permitted"};
    }
    if (name == "administrator") {
        auto action = request.find("action");
        if (action == request.end() || !action->is_string() || !isAdministratorAction(action->get<std::string>()))
            return Refusal{invalidRequest, "not an action of the management script"};
        // The simulated prompt decides; anyone may bring it up, as anyone may
        // on the real system, though only an administrator can allow it.
        return std::nullopt;
    }
    if (name == "service") {
        auto action = request.find("action");
        auto kind = request.find("kind");
        if (action == request.end() || !action->is_string() || kind == request.end() || !kind->is_string())
            return Refusal{invalidRequest, "a service request needs \"action\" and \"kind\""};
        const std::string what = action->get<std::string>();
        const std::string type = kind->get<std::string>();
        if (what != "status" && what != "register" && what != "unregister")
            return Refusal{invalidRequest, "unknown service action"};
        if (type != "daemon" && type != "agent" && type != "mainApp")
            return Refusal{invalidRequest, "unknown service kind"};
        std::string plist;
        if (type != "mainApp") {
            auto value = request.find("name");
            if (value == request.end() || !value->is_string())
                return Refusal{invalidRequest, "a service request needs \"name\""};
            plist = value->get<std::string>();
        }
        // A status request is answered for any caller and any name.
        if (what == "status")
            return std::nullopt;
        if (type == "daemon") {
            if (!contains(systemDaemonNames, plist))
                return Refusal{smAuthorization, "not one of this system's daemons"};
            // System daemons belong to the installation: root or the
            // installing user may change their registration.
            if (peer.uid == 0 || (owner && *owner == peer.uid))
                return std::nullopt;
            return Refusal{smAuthorization, "only the installation owner may change this registration"};
        }
        // Any caller may register or unregister an agent or the main app once its name checks out,
        // because service puts it in the caller's own gui domain.
        if (type == "agent" && plist != systemAgentName)
            return Refusal{smAuthorization, "not this system's agent"};
        // Agents and the login item live in the caller's own domain.
        return std::nullopt;
    }
    return Refusal{invalidRequest, "unknown request"};
}

// One loaded job, shared by the job table, by requests and by its reaper thread. Fields that
// change after loading are read and written under state_.
struct ServiceManagerDaemon::Job {
    std::string domain;
    std::string label;
    JobDefinition definition;
    fs::path plist;
    std::string registration;  // empty for property lists installed by hand
    uid_t runAs = 0;
    bool awaitingApproval = false;
    pid_t pid = 0;
    // The process start time read just after spawning; stop compares it again before signalling
    // the pid. It is 0 when it could not be read.
    unsigned long long startTicks = 0;
    // restartKeptAlive waits until this time plus restartInterval before restarting.
    std::chrono::steady_clock::time_point lastStart;
    // Set while a request stops the job, so its exit is not answered with
    // a restart.
    bool stopping = false;
    // Counts every start; print shows it.
    int runs = 0;
    // The raw wait status of the most recent exit, formatted by exitText; it stays empty until the
    // first exit.
    std::optional<int> lastStatus;

    // "domain/label": the job table's key and the form parseTarget splits.
    std::string key() const { return domain + "/" + label; }
};

ServiceManagerDaemon::ServiceManagerDaemon(ServiceManagerPaths paths, Settings settings)
    : paths_(std::move(paths)), settings_(std::move(settings)) {}

ServiceManagerDaemon::~ServiceManagerDaemon() = default;

// handle reads this afresh for every request, so a changed record takes effect on the next
// request.
std::optional<uid_t> ServiceManagerDaemon::installationOwner() const {
    // Without a sound record nobody but root may change registrations.
    try {
        return InstallationOwner::read(paths_.ownerDirectory, settings_.trustedOwner());
    } catch (const InstallationOwnerException&) {
        return std::nullopt;
    }
}

// One log per label under the logs directory: label "job" logs to "job.log". Standard output and
// standard error share it.
fs::path ServiceManagerDaemon::logFile(const std::string& name) const {
    return paths_.logs / (name + ".log");
}

// Locks state_ only for the lookup. The shared pointer it returns keeps the job alive even if
// another request erases it from the table.
ServiceManagerDaemon::JobPointer ServiceManagerDaemon::find(const std::string& domain, const std::string& label) {
    std::lock_guard lock(state_);
    auto found = jobs_.find(domain + "/" + label);
    return found == jobs_.end() ? nullptr : found->second;
}

// Code 113 is what the launchctl client exits with for a missing service.
ServiceManagerDaemon::JobPointer ServiceManagerDaemon::existing(const Target& target) {
    auto job = find(target.domain, target.label);
    if (!job)
        throw RequestError{noSuchService, "Could not find service \"" + target.label + "\""};
    return job;
}

// Checks the property list, parses it and checks its program before taking state_. The insert
// under state_ refuses a duplicate key. Each caller holds operations_. A job that runs at load is
// started at once; if that start fails, the job is removed again so the failed load leaves no
// entry. Whether a registration is passed decides which error codes are reported.
ServiceManagerDaemon::JobPointer ServiceManagerDaemon::load(const std::string& domain, const fs::path& plist,
                                                            const fs::path& bundle, uid_t runAs,
                                                            std::string registration) {
    // A property list or program that someone other than root could change
    // would let that someone choose what runs as root.
    if (!isTrustedFile(plist, settings_.trustedOwner()))
        throw RequestError{ioError, "the property list is not root's or is writable by others: " + plist.string()};
    auto bytes = readTextFile(plist);
    if (!bytes)
        throw RequestError{ioError, "the property list cannot be read: " + plist.string()};
    JobDefinition definition;
    try {
        definition = JobDefinition::parse(viewOf(*bytes), bundle);
    } catch (const InvalidJob& error) {
        // A property list installed by hand reports ioError; a registered one reports
        // smInvalidPlist.
        throw RequestError{registration.empty() ? ioError : smInvalidPlist,
                           std::string("invalid property list: ") + error.what()};
    }
    if (!isTrustedFile(definition.program, settings_.trustedOwner()))
        throw RequestError{ioError,
                           "the program is not root's or is writable by others: " + definition.program.string()};

    auto job = std::make_shared<Job>();
    job->domain = domain;
    job->label = definition.label;
    job->definition = std::move(definition);
    job->plist = plist;
    job->registration = std::move(registration);
    job->runAs = runAs;
    // While approvals are held, a new job waits for approve and does not start here, even if it
    // runs at load.
    job->awaitingApproval = settings_.approvalHeld();
    {
        std::lock_guard lock(state_);
        if (jobs_.count(job->key()))
            throw RequestError{job->registration.empty() ? alreadyLoaded : smAlreadyRegistered,
                               "service already loaded: " + job->key()};
        jobs_[job->key()] = job;
    }
    if (!job->awaitingApproval && job->definition.runAtLoad) {
        try {
            start(job);
        } catch (const RequestError&) {
            std::lock_guard lock(state_);
            jobs_.erase(job->key());
            throw;
        }
    }
    return job;
}

// A job that is already running returns quietly, so kickstart without -k leaves a running job
// alone. The check, the spawn and the recording run as separate steps with state_ released around
// the spawn. The operations_ lock held by every caller keeps a second start out between them.
void ServiceManagerDaemon::start(const JobPointer& job) {
    {
        std::lock_guard lock(state_);
        if (job->pid != 0)
            return;
        if (job->awaitingApproval)
            throw RequestError{notPermitted, "the service awaits the user's approval"};
    }
    // Checked again at every start, since the program file can change after loading.
    if (!isTrustedFile(job->definition.program, settings_.trustedOwner()))
        throw RequestError{ioError, "the program is not root's or is writable by others"};

    // The job's environment holds nothing but PATH.
    const pid_t pid = spawnInSession({job->definition.program.string(),
                                      job->definition.arguments,
                                      {"PATH=" + std::string(paths::childSearchPath)},
                                      logFile(job->label),
                                      job->runAs});

    {
        std::lock_guard lock(state_);
        job->pid = pid;
        job->startTicks = processStartTicks(pid).value_or(0);
        job->lastStart = std::chrono::steady_clock::now();
        // Clearing stopping makes a job that is started again after a stop eligible for restarts
        // once more.
        job->stopping = false;
        job->runs += 1;
    }
    // Each start gets a detached thread that reaps exactly this pid, so an exited job never
    // lingers as a zombie, and then kills whatever is left in its session. It records the exit
    // only if pid still names this run, then notifies exited_ and offers the job for restart.
    std::thread([this, job, pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Whatever the job left behind in its session goes with it.
        ::kill(-pid, SIGKILL);
        {
            std::lock_guard lock(state_);
            if (job->pid == pid) {
                job->pid = 0;
                job->lastStatus = status;
            }
            exited_.notify_all();
        }
        restartKeptAlive(job);
    }).detach();
}

// Must be called with state_ held. It is true only for a keepAlive job that is down, is not being
// stopped, and is still the very object in the table, neither unloaded nor replaced by a new load
// under the same key, while the daemon is not shutting down.
bool ServiceManagerDaemon::awaitsRestart(const JobPointer& job) const {
    const auto loaded = jobs_.find(job->key());
    return job->definition.keepAlive && !job->stopping && !shuttingDown_ && job->pid == 0 && loaded != jobs_.end() &&
           loaded->second == job;
}

// Runs on the reaper thread. It first waits under state_ for the throttle interval measured from
// lastStart, and returns early once awaitsRestart turns false. It then takes operations_ and
// checks again, because a request may have changed the job between the two locks. A job that exits
// 2 s after its start is restarted 8 s after that exit; one that ran 30 s restarts at once.
void ServiceManagerDaemon::restartKeptAlive(const JobPointer& job) {
    {
        std::unique_lock lock(state_);
        if (!awaitsRestart(job))
            return;
        // A request that stops, unloads or starts the job meanwhile ends the
        // wait; the service manager's end does too.
        if (exited_.wait_until(lock, job->lastStart + restartInterval, [&] { return !awaitsRestart(job); }))
            return;
    }
    std::lock_guard operations(operations_);
    {
        std::lock_guard lock(state_);
        if (!awaitsRestart(job))
            return;
    }
    try {
        start(job);
    } catch (const RequestError&) {
        // It stays down, as it would after a failed start by request; its
        // log shows nothing new.
    }
}

// Holds state_ except while waiting on exited_, which releases it so the reaper can record the
// exit. It sends SIGTERM to the session and the leader and gives the pid up to stopGrace to
// change. Then it sends SIGKILL and gives it stopGrace again, and throws only if both waits run
// out. stopping stays set afterward, so a kept-alive job stays down until something starts it.
void ServiceManagerDaemon::stop(const JobPointer& job) {
    std::unique_lock lock(state_);
    const pid_t pid = job->pid;
    if (pid == 0)
        return;
    // The job is still our unreaped child, so its pid cannot have been
    // reused; the start time is checked all the same before any signal.
    auto signal = [&](int number) {
        if (processStartTicks(pid) == job->startTicks) {
            ::kill(-pid, number);
            ::kill(pid, number);
        }
    };
    job->stopping = true;
    signal(SIGTERM);
    if (exited_.wait_for(lock, stopGrace, [&] { return job->pid != pid; }))
        return;
    signal(SIGKILL);
    if (!exited_.wait_for(lock, stopGrace, [&] { return job->pid != pid; }))
        throw RequestError{ioError, "the job did not end"};
}

// If stop throws, the job stays in the table. Otherwise erasing its key makes awaitsRestart false,
// and the notify wakes a reaper thread that is waiting out the throttle so it returns at once.
void ServiceManagerDaemon::unload(const JobPointer& job) {
    stop(job);
    std::lock_guard lock(state_);
    jobs_.erase(job->key());
    exited_.notify_all();
}

// Holds operations_ so no request can start a job meanwhile. shuttingDown_ makes every
// awaitsRestart false, and the notify releases any throttled restart. Running jobs are gathered
// under state_ and stopped after it is released, because stop takes state_ itself.
void ServiceManagerDaemon::stopAll() {
    std::lock_guard operations(operations_);
    std::vector<JobPointer> running;
    {
        std::lock_guard lock(state_);
        shuttingDown_ = true;
        exited_.notify_all();
        for (auto& [key, job] : jobs_)
            if (job->pid != 0)
                running.push_back(job);
    }
    for (auto& job : running) {
        try {
            stop(job);
        } catch (const RequestError&) {
            // Shutting down: the sandbox's end takes whatever is left.
        }
    }
}

// Loads every .plist in the daemons directory in sorted path order. If the directory cannot be
// read, the error is ignored and nothing is loaded.
void ServiceManagerDaemon::loadInstalledDaemons() {
    std::error_code error;
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(paths_.launchDaemons, error))
        if (entry.path().extension() == ".plist")
            found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    std::lock_guard operations(operations_);
    for (const auto& plist : found) {
        try {
            load("system", plist, {}, 0, {});
        } catch (const RequestError&) {
            // A property list the daemon refuses stays on disk, not loaded,
            // as "launchctl bootstrap" would leave it.
        }
    }
}

// Answers in launchctl's print layout, which the client prints as is. The login item is answered
// from the login-item sets before any job lookup. Job fields are read under one hold of state_, so
// the state line and the pid line agree.
nlohmann::json ServiceManagerDaemon::print(const nlohmann::json& request) {
    const std::string text = stringField(request, "target");
    auto target = parseTarget(text);
    if (!target)
        throw RequestError{invalidRequest, "Unrecognized target specifier."};
    if (target->label == appIdentifier && target->domain != "system") {
        std::lock_guard lock(state_);
        if (loginItems_.count(target->domain)) {
            std::string out = text + " = {\n\ttype = login item\n\tstate = " +
                              (heldLoginItems_.count(target->domain) ? "awaiting approval" : "enabled") + "\n}\n";
            return {{"ok", true}, {"text", out}};
        }
    }
    auto job = find(target->domain, target->label);
    if (!job)
        throw RequestError{noSuchService,
                           "Could not find service \"" + target->label + "\" in domain for " + target->domain};
    std::lock_guard lock(state_);
    std::ostringstream out;
    out << text << " = {\n";
    out << "\tactive count = " << (job->pid != 0 ? 1 : 0) << "\n";
    out << "\tpath = " << job->plist.string() << "\n";
    out << "\ttype = " << (job->domain == "system" ? "LaunchDaemon" : "LaunchAgent") << "\n";
    out << "\tstate = "
        << (job->pid != 0           ? "running"
            : job->awaitingApproval ? "awaiting approval"
                                    : "not running")
        << "\n\n";
    out << "\tprogram = " << job->definition.program.string() << "\n";
    out << "\targuments = {\n";
    for (const auto& argument : job->definition.arguments)
        out << "\t\t" << argument << "\n";
    out << "\t}\n\n";
    out << "\tstdout path = " << logFile(job->label).string() << "\n";
    out << "\tstderr path = " << logFile(job->label).string() << "\n";
    out << "\truns = " << job->runs << "\n";
    // The pid line appears only while the job runs.
    if (job->pid != 0)
        out << "\tpid = " << job->pid << "\n";
    out << "\tlast exit code = " << (job->lastStatus ? exitText(*job->lastStatus) : "(never exited)") << "\n";
    if (job->awaitingApproval)
        out << "\tapproval = required\n";
    out << "}\n";
    return {{"ok", true}, {"text", out.str()}};
}

// Only the system domain and an absolute path are accepted. load does the trust and parse checks,
// and with no registration it reports launchctl's codes.
nlohmann::json ServiceManagerDaemon::bootstrap(const nlohmann::json& request) {
    if (stringField(request, "domain") != "system")
        throw RequestError{invalidRequest, "only the system domain"};
    fs::path plist = stringField(request, "path");
    if (!plist.is_absolute())
        throw RequestError{invalidRequest, "the property list path must be absolute"};
    std::lock_guard operations(operations_);
    load("system", plist, {}, 0, {});
    return success();
}

// If the job does not end, bootout fails with ioError and leaves the job loaded.
nlohmann::json ServiceManagerDaemon::bootout(const nlohmann::json& request) {
    const Target target = targetField(request);
    std::lock_guard operations(operations_);
    unload(existing(target));
    return success();
}

// "kill" counts only when it is the boolean true; any other value means a plain start.
nlohmann::json ServiceManagerDaemon::kickstart(const nlohmann::json& request) {
    const Target target = targetField(request);
    auto kill = request.find("kill");
    const bool restart = kill != request.end() && kill->is_boolean() && kill->get<bool>();
    std::lock_guard operations(operations_);
    auto job = existing(target);
    // The old process must be gone, its listeners closed, before the new
    // one starts.
    if (restart)
        stop(job);
    start(job);
    return success();
}

// A held login item in the target's gui domain is released first and nothing else happens.
// Otherwise the named job, which must exist, loses its hold and starts only if it was held and
// runs at load. Approving a job that was not held changes nothing and still succeeds.
nlohmann::json ServiceManagerDaemon::approve(const nlohmann::json& request) {
    const Target target = targetField(request);
    std::lock_guard operations(operations_);
    if (target.label == appIdentifier && target.domain != "system") {
        std::lock_guard lock(state_);
        if (heldLoginItems_.erase(target.domain))
            return success();
    }
    auto job = existing(target);
    bool run = false;
    {
        std::lock_guard lock(state_);
        run = job->awaitingApproval && job->definition.runAtLoad;
        job->awaitingApproval = false;
    }
    if (run)
        start(job);
    return success();
}

// Status 0: no file at the path. 1: a job installed by hand from it is loaded. 2: such a job is
// loaded but awaits approval. 3: the file exists but no hand-installed job was loaded from it.
nlohmann::json ServiceManagerDaemon::legacyStatus(const nlohmann::json& request) {
    fs::path plist = stringField(request, "path");
    // Answered for anyone, so only about the daemons directory: the service
    // manager looks as root and must not tell who-knows-what exists elsewhere.
    if (!plist.is_absolute() || plist.parent_path() != paths_.launchDaemons || plist.filename() == "..")
        throw RequestError{invalidRequest, "only property lists in the daemons directory"};
    if (!pathExists(plist))
        return {{"ok", true}, {"status", 0}};
    std::lock_guard lock(state_);
    for (const auto& [key, job] : jobs_) {
        if (job->registration.empty() && job->plist == plist)
            return {{"ok", true}, {"status", job->awaitingApproval ? 2 : 1}};
    }
    return {{"ok", true}, {"status", 3}};
}

// Daemons are registered in the system domain; agents and the main app go in the caller's gui
// domain. The registration string, such as "agent:gui/501:job.plist", identifies the job, because
// its table key is domain/label taken from the property list rather than from the name.
nlohmann::json ServiceManagerDaemon::service(const Peer& peer, const nlohmann::json& request) {
    const std::string action = stringField(request, "action");
    const std::string kind = stringField(request, "kind");
    const std::string userDomain = "gui/" + std::to_string(peer.uid);

    if (kind == "mainApp") {
        std::lock_guard operations(operations_);
        std::lock_guard lock(state_);
        if (action == "status") {
            // 0 when not registered, 2 when registered but held, 1 when registered and approved.
            int status = !loginItems_.count(userDomain) ? 0 : heldLoginItems_.count(userDomain) ? 2 : 1;
            return {{"ok", true}, {"status", status}};
        }
        if (action == "register") {
            // An item awaiting approval stays as it is, as on the platform:
            // the user's approval is what it waits for.
            if (heldLoginItems_.count(userDomain))
                return success();
            // A second registration of an unheld item fails; a held one returned success just
            // above.
            if (!loginItems_.insert(userDomain).second)
                throw RequestError{smAlreadyRegistered, "already registered"};
            if (settings_.approvalHeld())
                heldLoginItems_.insert(userDomain);
            return success();
        }
        // Only "unregister" reaches this point, since authorise let no other action through.
        if (!loginItems_.erase(userDomain))
            throw RequestError{smJobNotFound, "not registered"};
        heldLoginItems_.erase(userDomain);
        return success();
    }

    const std::string name = stringField(request, "name");
    // The name becomes a file name inside the bundle, so anything with a slash, and "." or "..",
    // is refused.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        throw RequestError{invalidRequest, "a property-list name, not a path"};
    const bool daemon = kind == "daemon";
    const std::string domain = daemon ? "system" : userDomain;
    const fs::path plist = paths_.bundle / (daemon ? paths::bundleLaunchDaemons : paths::bundleLaunchAgents) / name;
    const std::string registration = kind + ":" + domain + ":" + name;

    std::lock_guard operations(operations_);
    JobPointer registered;
    {
        std::lock_guard lock(state_);
        for (const auto& [key, job] : jobs_)
            if (job->registration == registration)
                registered = job;
    }
    if (action == "status") {
        if (registered)
            return {{"ok", true}, {"status", registered->awaitingApproval ? 2 : 1}};
        // Not registered: 0 when the bundle holds the property list, 3 when it does not.
        return {{"ok", true}, {"status", pathExists(plist) ? 0 : 3}};
    }
    if (action == "register") {
        if (registered)
            throw RequestError{smAlreadyRegistered, "already registered"};
        if (!pathExists(plist))
            throw RequestError{smPlistNotFound, "no such property list in the bundle"};
        // A daemon runs as root; an agent runs as the caller.
        load(domain, plist, paths_.bundle, daemon ? 0 : peer.uid, registration);
        return success();
    }
    if (!registered)
        throw RequestError{smJobNotFound, "not registered"};
    unload(registered);
    return success();
}

// Counts openings per gui domain. "openLoginItems" adds one; the reading op returns the count,
// which is 0 for a domain never opened.
nlohmann::json ServiceManagerDaemon::loginItemsSettings(const Peer& peer, const nlohmann::json& request) {
    const std::string domain = "gui/" + std::to_string(requestedUser(peer, request));
    std::lock_guard lock(state_);
    if (stringField(request, "op") == "openLoginItems") {
        ++loginItemsOpenings_[domain];
        return success();
    }
    const auto found = loginItemsOpenings_.find(domain);
    return {{"ok", true}, {"count", found == loginItemsOpenings_.end() ? 0 : found->second}};
}

// Keeps the latest 64 targets per domain, so a 65th opening drops the oldest. Opening the Profiles
// pane while the handed profile's path is among those remembered may install it, if the settings
// allow. The lock is released first, because approveHandedProfile spawns and waits.
nlohmann::json ServiceManagerDaemon::settingsOpenings(const Peer& peer, const nlohmann::json& request) {
    const uid_t uid = requestedUser(peer, request);
    const std::string domain = "gui/" + std::to_string(uid);
    std::unique_lock lock(state_);
    if (stringField(request, "op") == "openSettings") {
        const std::string target = stringField(request, "target");
        if (target.empty() || target.size() > 4096)
            throw RequestError{invalidRequest, "\"target\" must be a settings address or a file path"};
        std::vector<std::string>& opened = settingsOpenings_[domain];
        // Only what a test needs to see: the latest openings.
        if (opened.size() >= 64)
            opened.erase(opened.begin());
        opened.push_back(target);
        const bool handed = contains(opened, handedProfilePath(uid));
        lock.unlock();
        if (target == profilesPane && handed && settings_.profilesApprovedOnOpen())
            approveHandedProfile(uid);
        return success();
    }
    const auto found = settingsOpenings_.find(domain);
    return {{"ok", true},
            {"opened", found == settingsOpenings_.end() ? std::vector<std::string>() : found->second}};
}

void ServiceManagerDaemon::approveHandedProfile(uid_t uid) {
    // The file is the user's: read it once, without following a link at any
    // step, and install a private copy, so that what the profiles tool reads
    // as root is what was checked.
    const auto account = userAccount(uid);
    if (!account || !account->home)
        return;
    const std::optional<std::string> content = readHandedProfile(*account->home, uid);
    if (!content)
        return;

    const fs::path copies = fs::path(paths::standinStateDirectory) / "approved-profiles";
    ::mkdir(copies.c_str(), 0700);
    std::string copy = (copies / ("profile.XXXXXX")).string();
    UniqueFd out(::mkstemp(copy.data()));
    if (!out)
        return;
    bool written = true;
    try {
        writeAll(out.get(), viewOf(*content), copy);
    } catch (const std::system_error&) {
        written = false;
    }
    out = UniqueFd();
    if (written) {
        try {
            const pid_t pid = spawnInSession({std::string(paths::profiles),
                                              {std::string(paths::profiles), "install", "-path", copy},
                                              {"PATH=" + std::string(paths::childSearchPath), "LANG=C"},
                                              logFile("profiles"),
                                              0});
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        } catch (const RequestError&) {
        }
    }
    ::unlink(copy.c_str());
}

// Answers "cancelled" when the caller is neither root nor a member of the admin group, or when the
// settings make the prompt cancel. Otherwise it runs the bundle's management script as root with
// the action word and waits up to administratorLimit. Exit 0 answers "ok"; another exit, a signal,
// a spawn failure or the timeout answers "failed". "ok" is true in every reply, and the outcome is
// in "answer".
nlohmann::json ServiceManagerDaemon::administrator(const Peer& peer, const nlohmann::json& request) {
    const std::string word = stringField(request, "action");
    // The real prompt wants an administrator's password; a user who is none
    // cannot give it and can only cancel.
    const bool administrator = peer.uid == 0 || isGroupMember(peer.uid, administratorGroup);
    if (!administrator || settings_.promptCancels())
        return {{"ok", true}, {"answer", "cancelled"}};
    const fs::path script = paths_.bundle / paths::bundleManagementScript;
    if (!isTrustedFile(script, settings_.trustedOwner()))
        return {{"ok", true}, {"answer", "failed"}};

    pid_t pid = 0;
    try {
        pid = spawnInSession(
            {std::string(paths::shell),
             {std::string(paths::shell), script.string(), word},
             {"PATH=" + std::string(paths::childSearchPath), "HOME=" + std::string(paths::rootHome), "LANG=C"},
             logFile("administrator"),
             0});
    } catch (const RequestError&) {
        return {{"ok", true}, {"answer", "failed"}};
    }
    const auto deadline = std::chrono::steady_clock::now() + administratorLimit;
    // The script's exit wakes the wait; without a descriptor for it, the
    // wait looks again every 50 ms.
    const UniqueFd exited(int(::syscall(SYS_pidfd_open, pid, 0)));
    int status = 0;
    for (;;) {
        // WNOHANG keeps each wait from blocking, so the deadline is checked between waits.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return {{"ok", true}, {"answer", "failed"}};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Past the deadline, the script's session and the script itself are killed and reaped
        // before the answer goes out.
        if (left.count() < 0) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return {{"ok", true}, {"answer", "failed"}};
        }
        if (exited) {
            pollfd entry{exited.get(), POLLIN, 0};
            ::poll(&entry, 1, int(left.count()));
        } else {
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, 50ms));
        }
    }
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return {{"ok", true}, {"answer", ok ? "ok" : "failed"}};
}

// Checks the request's shape and permissions, then dispatches on "op". authorise has already
// refused any request whose op is not a string, so the get here cannot throw. An exception from a
// handler becomes a failure reply: a RequestError with its own code, anything else as ioError with
// its text.
nlohmann::json ServiceManagerDaemon::handle(const Peer& peer, const nlohmann::json& request) {
    if (!request.is_object())
        return failure(invalidRequest, "the request is not a JSON object");
    if (auto refusal = authorise(peer, installationOwner(), request))
        return failure(refusal->code, refusal->message);
    const std::string op = request["op"].get<std::string>();
    try {
        if (op == "print")
            return print(request);
        if (op == "bootstrap")
            return bootstrap(request);
        if (op == "bootout")
            return bootout(request);
        if (op == "kickstart")
            return kickstart(request);
        if (op == "approve")
            return approve(request);
        if (op == "legacyStatus")
            return legacyStatus(request);
        if (op == "service")
            return service(peer, request);
        if (op == "administrator")
            return administrator(peer, request);
        if (op == "consoleUser")
            return {{"ok", true}, {"uid", settings_.consoleUser()}};
        if (op == "openLoginItems" || op == "loginItemsOpenings")
            return loginItemsSettings(peer, request);
        if (op == "openSettings" || op == "settingsOpenings")
            return settingsOpenings(peer, request);
        return failure(invalidRequest, "unknown request");
    } catch (const RequestError& error) {
        return failure(error.code, error.message);
    } catch (const std::exception& error) {
        return failure(ioError, error.what());
    }
}

// One request and one reply per connection under a single 5 s deadline. The descriptor is owned
// here and closed on return. A request that is cut off, too long or unparsable gets the
// malformed-request failure.
void ServiceManagerDaemon::serveConnection(int raw, const Peer& peer) {
    const UniqueFd fd(raw);
    const auto deadline = Clock::now() + exchangeLimit;
    const std::optional<std::string> text = readRequest(fd.get(), deadline);
    // Parsing without exceptions marks bad input as discarded instead of throwing.
    auto request = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    const nlohmann::json reply =
        !text || request.is_discarded() ? failure(invalidRequest, "a malformed request") : handle(peer, request);
    sendReply(fd.get(), reply.dump() + "\n", deadline);
}

// Root is never counted. For anyone else, a refusal while the user's count is zero erases the
// entry operator[] just made, so refused users leave no entries. A user holding 8 is refused a
// ninth even when the total is far below 64.
bool ServiceManagerDaemon::takeSlot(uid_t uid) {
    if (uid == 0)
        return true;
    std::lock_guard lock(slots_);
    int& mine = connectionsByUser_[uid];
    if (connections_ >= maximumConnections || mine >= maximumConnectionsPerUser) {
        if (mine == 0)
            connectionsByUser_.erase(uid);
        return false;
    }
    ++mine;
    ++connections_;
    return true;
}

// Pairs with each successful takeSlot; root is skipped here exactly as it is there.
void ServiceManagerDaemon::releaseSlot(uid_t uid) {
    if (uid == 0)
        return;
    std::lock_guard lock(slots_);
    --connections_;
    if (--connectionsByUser_[uid] == 0)
        connectionsByUser_.erase(uid);
}

// Creates the private log directory, publishes the socket, loads the installed daemons, then
// accepts connections until stopping is set. stopping is checked at least every 200 ms. On
// leaving, it removes the socket's name and stops every job.
void ServiceManagerDaemon::serve(const std::atomic<bool>& stopping) {
    std::error_code error;
    fs::create_directories(paths_.logs, error);
    ::chmod(paths_.logs.c_str(), 0700);

    // The socket is made under a second name and takes its own name only
    // once it listens, with its mode: whoever waits for the name to appear
    // may connect at once and is never refused.
    const std::string path = paths_.socket.string();
    const std::string binding = path + ".binding";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating null.
    if (binding.size() >= sizeof(address.sun_path))
        throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, binding.c_str(), binding.size() + 1);
    // Sockets left under either name are removed; anything else at those names stops the start.
    for (const std::string& old : {path, binding}) {
        struct stat info {};
        if (::lstat(old.c_str(), &info) == 0) {
            if (!S_ISSOCK(info.st_mode))
                throw std::runtime_error("something other than a socket is at " + old);
            ::unlink(old.c_str());
        }
    }
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener)
        throw std::system_error(errno, std::generic_category(), "socket");
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        throw std::system_error(errno, std::generic_category(), "bind " + binding);
    // Any local user may ask; each request is judged by its sender.
    ::chmod(binding.c_str(), 0666);
    if (::listen(listener.get(), 64) != 0)
        throw std::system_error(errno, std::generic_category(), "listen");
    if (::rename(binding.c_str(), path.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "rename " + binding);

    // Daemons load only after the socket's name is published. A connection arriving meanwhile
    // waits in the listen backlog of 64 until the loop accepts it.
    loadInstalledDaemons();

    while (!stopping.load()) {
        pollfd entry{listener.get(), POLLIN, 0};
        int ready = ::poll(&entry, 1, 200);
        if (ready <= 0)
            continue;
        UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection)
            continue;
        // A peer that cannot be identified or has no slot left is closed at
        // once, unanswered.
        ucred credentials{};
        socklen_t length = sizeof(credentials);
        // SO_PEERCRED gives the uid and pid of the process that connected, and authorise judges
        // the request by that uid.
        if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            length != sizeof(credentials) || !takeSlot(credentials.uid))
            continue;
        const Peer peer{credentials.uid, credentials.pid};
        try {
            // The thread gets the raw descriptor, and serveConnection's UniqueFd takes ownership
            // of it. release runs only once the thread exists, so if creating the thread throws,
            // the descriptor is still closed here and the slot is given back.
            std::thread([this, raw = connection.get(), peer] {
                serveConnection(raw, peer);
                releaseSlot(peer.uid);
            }).detach();
            connection.release();
        } catch (const std::system_error&) {
            releaseSlot(peer.uid);
        }
    }
    // Closing the listener before stopAll means no new connection arrives while jobs are stopping.
    listener.reset();
    ::unlink(path.c_str());
    stopAll();
}

}  // namespace talvo::standin
