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
#include "core/UniqueFd.hpp"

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

private:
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
