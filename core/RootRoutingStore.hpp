#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Bytes.hpp"
#include "core/RoutingJournal.hpp"
#include "core/RoutingStatus.hpp"
#include "core/SystemRoutingPlan.hpp"
#include "core/UniqueFd.hpp"
#include "core/Uuid.hpp"

namespace talvo {

// The routing core's hold on "routing.lock": an exclusive flock on an open
// descriptor that, unlike every other descriptor of the system, survives
// exec, so the routing helper can replace itself with the routing core and
// the core keeps the lease for its life. Dropping the last reference closes
// the descriptor and so releases the lease.
class RoutingLease {
public:
    explicit RoutingLease(UniqueFd descriptor) noexcept : descriptor_(std::move(descriptor)) {}
    RoutingLease(const RoutingLease&) = delete;
    RoutingLease& operator=(const RoutingLease&) = delete;

    int descriptor() const noexcept { return descriptor_.get(); }

private:
    UniqueFd descriptor_;
};

// The root-owned directory in which system routing keeps its state: the
// current plan, the routing core's configuration, the journal of an
// unfinished change, the installed routing core with its checksum and the
// lock file. Every access checks the directory and each file (type, owner,
// permissions, links, size) and refuses rather than repairs; files are
// replaced only by renaming a complete, flushed temporary file over them.
// The object holds no descriptor between operations and no lock of its own:
// exclusion between processes rests on "routing.lock", and one process
// calls it from one thread at a time.
class RootRoutingStore {
public:
    // "/Library/Application Support/TalvoIPRouting".
    static const std::filesystem::path& directory();

    // The cap of "core" and "core.next"; every other file holds at most
    // 65536 bytes.
    static constexpr std::size_t coreCap = 67108864;
    static constexpr std::size_t recordCap = 65536;

    // Touches nothing; `root` is kept absolute with "." and ".." resolved.
    RootRoutingStore(const std::filesystem::path& root, std::uint32_t fileOwner);

    const std::filesystem::path& root() const noexcept { return root_; }
    std::uint32_t fileOwner() const noexcept { return fileOwner_; }

    // The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
    static std::string hash(BytesView bytes);

    // Takes the routing lease. Throws SystemRoutingError::recovery while
    // anyone holds the lock, ::ownership for any other failure.
    std::shared_ptr<RoutingLease> acquireLease();

    // Whether another open description holds "routing.lock".
    bool isRunning() const;

    // Installs a routing-core executable whose SHA-256 is `expectedHash`:
    // written as "core.next", checked by `verify`, made executable, moved
    // over "core" and recorded in "core.sha256", all under the store lock.
    // Returns the path of "core". `verify`'s own errors pass on unchanged.
    std::filesystem::path installCore(BytesView bytes, std::string_view expectedHash,
                                      const std::function<void(const std::filesystem::path&)>& verify);

    // The path of "core" when it matches "core.sha256" exactly; otherwise
    // SystemRoutingError::signature.
    std::filesystem::path verifiedCore() const;

    // The transactional operations. `ownerUID` is always the user on whose
    // behalf the routing helper acts; a plan or journal of another user, or
    // files that contradict each other, are refused with
    // SystemRoutingError::ownership and nothing is changed. A plan or
    // journal that does not read passes its JsonReadError on.

    // The store's state; refuses a store that breaks its consistency rules
    // for this user. Takes no lock, so it works while the routing core runs.
    RoutingStatus status(std::uint32_t ownerUID) const;

    // The routing core's configuration as it may be run: that of the current
    // plan, staged or committed, or none when there is no plan.
    std::optional<Bytes> activeConfiguration() const;

    // Journals a change to `plan` (or the removal of the current plan), then
    // writes the configuration and the plan, under the store lock. Applies
    // only to the state the caller last saw (`expectedHash`, absent for no
    // plan) and not while another change is pending (::recovery). Returns
    // the new transaction's id.
    Uuid stage(const std::optional<SystemRoutingPlan>& plan, std::uint32_t ownerUID,
               const std::optional<std::string>& expectedHash);

    // Ends the named transaction by removing its journal once the staged
    // files are in place. Takes no lock, so it works while the routing core
    // runs on the staged plan.
    void commit(const Uuid& transaction, std::uint32_t ownerUID);

    // Restores the plan and configuration from before the named transaction,
    // from any state a stage cut short can leave, under the store lock.
    void rollback(const Uuid& transaction, std::uint32_t ownerUID);

    // Removes the installed routing core, only while the store holds no plan
    // and no journal (::recovery otherwise), under the store lock.
    void discardCore();

private:
    std::optional<RoutingJournal> readJournal() const;
    // The journal of `transaction`, staged for `ownerUID`; ::ownership when
    // there is none or it is another's.
    RoutingJournal journalOf(const Uuid& transaction, std::uint32_t ownerUID) const;
    bool checkRoot() const;
    void ensureRoot() const;
    // The checks of a guarded read without reading: the open descriptor of a
    // sound file, or none when it is absent.
    std::optional<std::pair<UniqueFd, std::size_t>> openChecked(std::string_view name) const;
    std::optional<Bytes> read(std::string_view name) const;
    void write(BytesView bytes, std::string_view name) const;
    void remove(std::string_view name) const;
    void syncRoot() const;
    std::optional<UniqueFd> openLock(bool create) const;
    void withStoreLock(const std::function<void()>& operation);

    const std::filesystem::path root_;
    const std::uint32_t fileOwner_;
};

}  // namespace talvo
