/*
 * Keeps the routing state in one private directory: the policy, its configuration, a transaction
 * journal, an installed core executable with its recorded hash, and an empty lock file. Every
 * read, write and removal first passes openChecked. That requires a private root owned by
 * fileOwner_, a whitelisted name, and a regular single-link file under its size cap. Writes
 * replace files through a temporary, rename and a directory flush. Changes run as transactions:
 * stage records a journal and then writes the files, and commit or rollback settles them and
 * removes the journal. A flock on the lock file serializes mutations, marks a running lease and
 * answers isRunning. Nearly every failure becomes SystemRoutingException.
 */
#include "core/RootRoutingStore.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/CorePaths.hpp"
#include "core/DescriptorIo.hpp"
#include "core/OwnerOnlyFiles.hpp"
#include "core/Sha256.hpp"
#include "core/SystemRoutingError.hpp"
#include "core/Uuid.hpp"

namespace talvo {
namespace {

constexpr std::string_view policyFile = "policy.json";
constexpr std::string_view configurationFile = "configuration.json";
constexpr std::string_view journalFile = "transaction.json";
constexpr std::string_view coreFile = "core";
constexpr std::string_view stagedCoreFile = "core.next";
constexpr std::string_view coreHashFile = "core.sha256";
constexpr std::string_view lockFile = "routing.lock";

// The only names reads, writes and removals accept; "routing.lock" is not
// among them, only the lock operations open it.
constexpr std::array<std::string_view, 6> names = {policyFile, configurationFile, journalFile,
                                                   coreFile,   stagedCoreFile,    coreHashFile};

[[noreturn]] void fail(SystemRoutingError error) { throw SystemRoutingException(error); }

bool isWhitelisted(std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); }

// The two core names get coreCap; every record file gets recordCap. Both reads and writes enforce
// the cap.
std::size_t capOf(std::string_view name) {
    return name == coreFile || name == stagedCoreFile ? RootRoutingStore::coreCap : RootRoutingStore::recordCap;
}

// The owner must match and no group or other bits may be set: 0600 passes, while 0640 fails
// because 0640 & 077 is 040.
bool isPrivate(const struct stat& info, std::uint32_t owner) {
    return info.st_uid == owner && (info.st_mode & 077) == 0;
}

}  // namespace

const std::filesystem::path& RootRoutingStore::directory() {
    static const std::filesystem::path path(paths::routingStoreDirectory);
    return path;
}

// Every later path is built from root_, so it is made absolute and normal once, here.
RootRoutingStore::RootRoutingStore(const std::filesystem::path& root, std::uint32_t fileOwner)
    : root_([&] {
          // "/a/b/" normalizes with an empty last component; parent_path then yields "/a/b", so
          // root_.parent_path() in ensureRoot is "/a". "/" has no relative path and is kept.
          std::filesystem::path normal = std::filesystem::absolute(root).lexically_normal();
          // "/a/b/" names the same directory as "/a/b"; the parent is found
          // by dropping the last component, so no empty one may remain.
          if (!normal.has_filename() && normal.has_relative_path()) {
              normal = normal.parent_path();
          }
          return normal;
      }()),
      fileOwner_(fileOwner) {}

std::string RootRoutingStore::hash(BytesView bytes) { return sha256Hex(bytes); }

// lstat does not follow a link, so a symlinked root is refused as a non-directory. Only ENOENT
// reports absence; any other failure throws.
bool RootRoutingStore::checkRoot() const {
    struct stat info {};
    if (::lstat(root_.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        fail(SystemRoutingError::ownership);
    }
    if (!S_ISDIR(info.st_mode) || !isPrivate(info, fileOwner_)) {
        fail(SystemRoutingError::ownership);
    }
    return true;
}

// Creates the root only under a parent owned by fileOwner_ that is not group- or other-writable.
// mkdir failing, even with EEXIST from a racing creator, throws. The second check confirms that
// what now exists is private.
void RootRoutingStore::ensureRoot() const {
    if (checkRoot()) {
        return;
    }
    struct stat parent {};
    if (::lstat(root_.parent_path().c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode) ||
        parent.st_uid != fileOwner_ || (parent.st_mode & 022) != 0) {
        fail(SystemRoutingError::ownership);
    }
    if (::mkdir(root_.c_str(), 0700) != 0) {
        fail(SystemRoutingError::ownership);
    }
    if (!checkRoot()) {
        fail(SystemRoutingError::ownership);
    }
}

// Returns nullopt when the root or the file is missing. O_NOFOLLOW makes a link fail with ELOOP,
// which throws. O_NONBLOCK keeps a FIFO from hanging the open. nlink 1 refuses a hard link to a
// file elsewhere.
std::optional<std::pair<UniqueFd, std::size_t>> RootRoutingStore::openChecked(std::string_view name) const {
    if (!isWhitelisted(name)) {
        fail(SystemRoutingError::ownership);
    }
    if (!checkRoot()) {
        return std::nullopt;
    }
    UniqueFd fd(::open((root_ / name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        fail(SystemRoutingError::ownership);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || !isPrivate(info, fileOwner_) ||
        info.st_nlink != 1 || info.st_size < 0 || std::uint64_t(info.st_size) > capOf(name)) {
        fail(SystemRoutingError::ownership);
    }
    return std::make_pair(std::move(fd), std::size_t(info.st_size));
}

// Reads exactly the size fstat reported. EINTR is retried; a zero count, as from a file that
// shrank meanwhile, throws.
std::optional<Bytes> RootRoutingStore::read(std::string_view name) const {
    auto opened = openChecked(name);
    if (!opened) {
        return std::nullopt;
    }
    auto& [fd, size] = *opened;
    Bytes bytes(size);
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t count = ::read(fd.get(), bytes.data() + filled, size - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            fail(SystemRoutingError::ownership);
        }
        filled += std::size_t(count);
    }
    return bytes;
}

// The cap is checked before anything touches the disk.
void RootRoutingStore::write(BytesView bytes, std::string_view name) const {
    if (!isWhitelisted(name) || bytes.size() > capOf(name)) {
        fail(SystemRoutingError::ownership);
    }
    ensureRoot();
    // An existing target that breaks the rules is never replaced.
    openChecked(name);

    // Writes run under the store lock, so every temporary found is one a
    // killed writer left.
    removeStaleTemporaries(root_, fileOwner_);
    // O_EXCL refuses a name that already exists instead of reusing it.
    const std::filesystem::path temporary = root_ / temporaryFileName();
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        fail(SystemRoutingError::ownership);
    }
    // After a successful rename the name is gone and the unlink does nothing.
    struct Cleanup {
        const std::filesystem::path& path;
        ~Cleanup() { ::unlink(path.c_str()); }
    } cleanup{temporary};

    try {
        // writeAll's system_error is mapped to ownership; Cleanup still unlinks the partial
        // temporary.
        writeAll(fd.get(), bytes, temporary.string());
    } catch (const std::system_error&) {
        fail(SystemRoutingError::ownership);
    }
    // Flushed before the rename, so the name never points at unwritten contents.
    if (::fsync(fd.get()) != 0) {
        fail(SystemRoutingError::ownership);
    }
    if (::rename(temporary.c_str(), (root_ / name).c_str()) != 0) {
        fail(SystemRoutingError::ownership);
    }
    // Unlike replaceOwnerOnlyFile, a failing directory flush throws here.
    syncRoot();
}

// A missing file is no error; an existing one that breaks the rules throws rather than being
// unlinked.
void RootRoutingStore::remove(std::string_view name) const {
    if (!openChecked(name)) {
        return;
    }
    if (::unlink((root_ / name).c_str()) != 0) {
        fail(SystemRoutingError::ownership);
    }
    syncRoot();
}

void RootRoutingStore::syncRoot() const {
    UniqueFd fd(::open(root_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) {
        fail(SystemRoutingError::ownership);
    }
}

// With create, the root and an empty 0600 lock file are made if missing. Without it, a missing
// root or lock file gives nullopt. A non-empty, shared or linked lock file throws.
std::optional<UniqueFd> RootRoutingStore::openLock(bool create) const {
    if (create) {
        ensureRoot();
    }
    if (!checkRoot()) {
        return std::nullopt;
    }
    UniqueFd fd(
        ::open((root_ / lockFile).c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
    if (!fd) {
        if (!create && errno == ENOENT) {
            return std::nullopt;
        }
        fail(SystemRoutingError::ownership);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || !isPrivate(info, fileOwner_) ||
        info.st_nlink != 1 || info.st_size != 0) {
        fail(SystemRoutingError::ownership);
    }
    return fd;
}

// flock locks belong to each open file description, so this fails with recovery at once, not after
// waiting. That happens while any other descriptor holds the lock, including a lease in this same
// process.
void RootRoutingStore::withStoreLock(const std::function<void()>& operation) {
    std::optional<UniqueFd> fd = openLock(true);
    if (!fd) {
        fail(SystemRoutingError::ownership);
    }
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
        fail(SystemRoutingError::recovery);
    }
    // Closing the descriptor on the way out, by return or by exception,
    // releases the lock.
    operation();
}

// Holds the same lock as withStoreLock for as long as the RoutingLease keeps the descriptor.
// Stage, rollback, installCore and discardCore then fail with recovery.
std::shared_ptr<RoutingLease> RootRoutingStore::acquireLease() {
    std::optional<UniqueFd> fd = openLock(true);
    if (!fd) {
        fail(SystemRoutingError::ownership);
    }
    // Only the lease outlives exec; the short store lock and the probe keep
    // close-on-exec, so no child started meanwhile can hold the lock.
    if (::fcntl(fd->get(), F_SETFD, 0) != 0) {
        fail(SystemRoutingError::ownership);
    }
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
        fail(SystemRoutingError::recovery);
    }
    return std::make_shared<RoutingLease>(std::move(*fd));
}

// Getting the lock means nobody holds it; returning closes the probe descriptor and frees it
// again. EWOULDBLOCK means a holder exists, and any other error throws.
bool RootRoutingStore::isRunning() const {
    std::optional<UniqueFd> fd = openLock(false);
    if (!fd) {
        return false;
    }
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) {
        return false;
    }
    if (errno == EWOULDBLOCK) {
        return true;
    }
    fail(SystemRoutingError::ownership);
}

// Runs under the store lock. The hash is compared as a string, so expectedHash must have exactly
// the form sha256Hex produces. An empty core is refused.
std::filesystem::path RootRoutingStore::installCore(BytesView bytes, std::string_view expectedHash,
                                                    const std::function<void(const std::filesystem::path&)>& verify) {
    const std::filesystem::path core = root_ / coreFile;
    withStoreLock([&] {
        if (bytes.empty() || hash(bytes) != expectedHash) {
            fail(SystemRoutingError::signature);
        }
        // An existing core must pass the rules before anything is written.
        openChecked(coreFile);
        write(bytes, stagedCoreFile);

        const std::filesystem::path staged = root_ / stagedCoreFile;
        struct RemoveStaged {
            const RootRoutingStore& store;
            // After the rename the staged name is gone, so this removal finds nothing. When verify
            // or chmod throws, it deletes the staged copy.
            ~RemoveStaged() {
                try {
                    store.remove(stagedCoreFile);
                } catch (...) {
                    // A staged copy that cannot be removed is left; it is
                    // never run and the next installation replaces it.
                }
            }
        } removeStaged{*this};

        verify(staged);
        // 0500 leaves the core readable and executable by its owner only, and not writable.
        if (::chmod(staged.c_str(), 0500) != 0) {
            fail(SystemRoutingError::ownership);
        }
        if (::rename(staged.c_str(), core.c_str()) != 0) {
            fail(SystemRoutingError::ownership);
        }
        syncRoot();
        // Written after the rename. A crash between the two leaves the new core with the old hash,
        // which verifiedCore rejects with signature.
        write(viewOf(expectedHash), coreHashFile);
    });
    return core;
}

// The core is trusted only when its recomputed hash equals the recorded bytes exactly; any extra
// byte, such as a trailing newline, fails.
std::filesystem::path RootRoutingStore::verifiedCore() const {
    const std::optional<Bytes> core = read(coreFile);
    if (!core) {
        fail(SystemRoutingError::signature);
    }
    const std::optional<Bytes> recorded = read(coreHashFile);
    if (!recorded || bytesOf(hash(*core)) != *recorded) {
        fail(SystemRoutingError::signature);
    }
    return root_ / coreFile;
}

std::optional<RoutingJournal> RootRoutingStore::readJournal() const {
    const std::optional<Bytes> bytes = read(journalFile);
    if (!bytes) {
        return std::nullopt;
    }
    RoutingJournal journal = RoutingJournal::decode(*bytes);
    journal.checkSound();
    return journal;
}

// The journal must exist, carry this transaction's id and belong to ownerUID; anything else throws
// ownership.
RoutingJournal RootRoutingStore::journalOf(const Uuid& transaction, std::uint32_t ownerUID) const {
    std::optional<RoutingJournal> journal = readJournal();
    if (!journal || journal->id != transaction || journal->ownerUID != ownerUID) {
        fail(SystemRoutingError::ownership);
    }
    return std::move(*journal);
}

// Both policy and journal must belong to ownerUID. currentHash is the hash of the raw policy
// bytes, the value stage later compares against.
RoutingStatus RootRoutingStore::status(std::uint32_t ownerUID) const {
    const std::optional<Bytes> policy = read(policyFile);
    std::optional<SystemRoutingPlan> current;
    if (policy) {
        current = SystemRoutingPlan::decode(*policy);
        current->validate();
    }
    const std::optional<RoutingJournal> journal = readJournal();
    if ((current && current->ownerUID != ownerUID) || (journal && journal->ownerUID != ownerUID)) {
        fail(SystemRoutingError::ownership);
    }
    // While a change is pending the configuration may be either side of it.
    if (!journal) {
        // With no journal, the configuration must equal what the policy derives, or be absent when
        // there is no policy.
        const std::optional<Bytes> configuration = read(configurationFile);
        if (current ? configuration != current->configurationData() : configuration.has_value()) {
            fail(SystemRoutingError::ownership);
        }
    }
    RoutingStatus status;
    status.current = std::move(current);
    if (policy) {
        status.currentHash = hash(*policy);
    }
    if (journal) {
        status.pending = journal->id;
    }
    status.running = isRunning();
    return status;
}

// A configuration without a policy, or one that differs from the policy's derived data, throws.
// Otherwise the stored configuration is returned.
std::optional<Bytes> RootRoutingStore::activeConfiguration() const {
    const std::optional<Bytes> policy = read(policyFile);
    if (!policy) {
        if (read(configurationFile)) {
            fail(SystemRoutingError::ownership);
        }
        return std::nullopt;
    }
    const SystemRoutingPlan plan = SystemRoutingPlan::decode(*policy);
    plan.validate();
    const Bytes expected = plan.configurationData();
    std::optional<Bytes> configuration = read(configurationFile);
    if (configuration != expected) {
        fail(SystemRoutingError::ownership);
    }
    return configuration;
}

// expectedHash guards against a concurrent change. A caller that read hash H from status fails
// with ownership if the policy has since changed, and nullopt matches only an absent policy.
Uuid RootRoutingStore::stage(const std::optional<SystemRoutingPlan>& plan, std::uint32_t ownerUID,
                             const std::optional<std::string>& expectedHash) {
    Uuid id;
    withStoreLock([&] {
        if (plan) {
            plan->validate();
            if (plan->ownerUID != ownerUID) {
                fail(SystemRoutingError::ownership);
            }
        }
        const RoutingStatus before = status(ownerUID);
        if (before.pending) {
            fail(SystemRoutingError::recovery);
        }
        if (expectedHash != before.currentHash) {
            fail(SystemRoutingError::ownership);
        }
        // Removing a policy when none exists fails with policy.
        if (!plan && !before.current) {
            fail(SystemRoutingError::policy);
        }
        const std::optional<Bytes> candidate = plan ? std::optional(plan->data()) : std::nullopt;
        id = Uuid::random();
        // The journal records the previous policy bytes and is written before configuration and
        // policy. A crash after it therefore always leaves a journal that rollback can settle.
        const RoutingJournal journal{id, ownerUID, read(policyFile), candidate};
        write(journal.data(), journalFile);
        if (plan) {
            write(plan->configurationData(), configurationFile);
            write(*candidate, policyFile);
        } else {
            remove(configurationFile);
            remove(policyFile);
        }
    });
    return id;
}

// The policy must equal the candidate, and be absent for a removal. activeConfiguration throws
// unless the configuration matches. Removing the journal is what makes the change final.
void RootRoutingStore::commit(const Uuid& transaction, std::uint32_t ownerUID) {
    const RoutingJournal journal = journalOf(transaction, ownerUID);
    if (read(policyFile) != journal.candidate) {
        fail(SystemRoutingError::ownership);
    }
    activeConfiguration();
    remove(journalFile);
}

void RootRoutingStore::rollback(const Uuid& transaction, std::uint32_t ownerUID) {
    withStoreLock([&] {
        const RoutingJournal journal = journalOf(transaction, ownerUID);
        const std::optional<Bytes> policy = read(policyFile);
        const std::optional<Bytes> configuration = read(configurationFile);
        // Turns a plan held as bytes in the journal into the configuration it derives; no plan
        // means no configuration.
        const auto configurationOf = [](const std::optional<Bytes>& plan) -> std::optional<Bytes> {
            if (!plan) {
                return std::nullopt;
            }
            return SystemRoutingPlan::decode(*plan).configurationData();
        };
        const std::optional<Bytes> previousConfiguration = configurationOf(journal.previous);
        const std::optional<Bytes> candidateConfiguration = configurationOf(journal.candidate);
        // Every state a stage can leave behind, from the journal alone to all
        // three files, lies between the two sides of the journal.
        if ((policy != journal.previous && policy != journal.candidate) ||
            (configuration != previousConfiguration && configuration != candidateConfiguration)) {
            fail(SystemRoutingError::ownership);
        }
        // The configuration is restored before the policy and the journal is removed last. A crash
        // midway still leaves every file within the two sides, so rollback can run again.
        if (journal.previous) {
            write(*previousConfiguration, configurationFile);
            write(*journal.previous, policyFile);
        } else {
            remove(configurationFile);
            remove(policyFile);
        }
        remove(journalFile);
    });
}

// Refused with recovery while a policy or journal exists. Otherwise the core, its hash and any
// staged copy are removed, and missing ones are skipped.
void RootRoutingStore::discardCore() {
    withStoreLock([&] {
        if (read(policyFile) || readJournal()) {
            fail(SystemRoutingError::recovery);
        }
        remove(coreFile);
        remove(coreHashFile);
        remove(stagedCoreFile);
    });
}

}  // namespace talvo
