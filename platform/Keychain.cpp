/*
 * Keeps each keychain item as one file at directory_/encoded service/encoded account, and guards
 * every public operation with one store-wide flock. Each operation builds the item path first, so
 * a bad name throws before any lock is taken. It then takes the lock, which also checks or creates
 * the store directory, and keeps the returned Lock in `held` until it returns. Reads go through
 * readItem, which checks the service directory and the file are owner-only. Writes go through
 * replaceOwnerOnlyFile with calls_, and deletions also sweep stale temporaries.
 */
#include "platform/Keychain.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "core/UniqueFd.hpp"
#include "platform/HomeDirectory.hpp"
#include "platform/SystemPaths.hpp"

namespace talvo {
namespace {

using Step = KeychainError::Step;

// The leading "." keeps this name apart from every item: encodedName escapes a leading dot, so no
// service or account name can encode to ".lock".
constexpr std::string_view lockFileName = ".lock";

// Another process holds the lock only for the few file operations of one
// call; waiting longer than this means it is stuck.
constexpr auto lockDeadline = std::chrono::seconds(10);
// With the ten-second deadline, a waiter tries the lock roughly a thousand times before giving up.
constexpr auto lockRetry = std::chrono::milliseconds(10);

// Turns a service or account name into one safe path component. For example, "my svc" becomes
// "my%20svc", ".x" becomes "%2Ex" and "a.b" stays as it is.
std::string encodedName(std::string_view name) {
    if (name.empty()) {
        throw std::invalid_argument("keychain: empty service or account");
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t index = 0; index < name.size(); ++index) {
        const auto byte = static_cast<unsigned char>(name[index]);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '_' || byte == '-' || (byte == '.' && index > 0);
        if (plain) {
            out.push_back(char(byte));
        } else {
            out.push_back('%');
            // The high nibble comes first, then the low one: byte 0x2F gives "%2F".
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0f]);
        }
    }
    return out;
}

// Whether the directory exists as the user's own; with `create`, a missing
// one is created first. Anything else there is refused.
bool ownDirectory(const std::filesystem::path& directory, Step step, bool create) {
    try {
        switch (inspectOwnerOnly(directory, S_IFDIR)) {
            case OwnerOnly::accepted:
                return true;
            case OwnerOnly::refused:
                throw KeychainError(step, "keychain: " + directory.string() + " is not an owner-only directory");
            case OwnerOnly::absent:
                if (!create) {
                    return false;
                }
                createOwnerOnlyDirectory(directory);
                // The directory is inspected again after creation, so one left with another mode
                // or owner is refused rather than used.
                if (inspectOwnerOnly(directory, S_IFDIR) != OwnerOnly::accepted) {
                    throw KeychainError(step, "keychain: cannot create " + directory.string());
                }
                return true;
        }
    } catch (const std::system_error& error) {
        // System errors from inspection or creation are rethrown as KeychainError tagged with the
        // caller's step.
        throw KeychainError(step, std::string("keychain: ") + error.what());
    }
    return false;
}

}  // namespace

// The store's lock, held from construction to destruction.
class FileKeychain::Lock {
public:
    // The Lock takes over the descriptor whose flock is already held; it does not lock anything
    // itself.
    explicit Lock(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
    Lock(Lock&&) noexcept = default;
    ~Lock() {
        // Only a Lock that still holds a descriptor unlocks it.
        if (fd_) {
            ::flock(fd_.get(), LOCK_UN);
        }
    }

private:
    UniqueFd fd_;
};

// Only a reference to `calls` is kept, so that object must outlive the keychain.
FileKeychain::FileKeychain(std::filesystem::path directory, const FileCalls& calls)
    : directory_(std::move(directory)), calls_(calls) {}

std::filesystem::path FileKeychain::userDirectory() { return homeDirectory() / paths::userKeychainDirectory; }

std::optional<FileKeychain::Lock> FileKeychain::lock(Step step, bool create) const {
    // A store that does not exist holds no item; reading it creates nothing.
    if (!ownDirectory(directory_, step, create)) {
        // With `create` false, a missing store directory gives no lock and the caller reports no
        // item.
        return std::nullopt;
    }
    const std::filesystem::path path = directory_ / lockFileName;
    // O_NOFOLLOW refuses a symbolic link at the lock path. O_CREAT makes the file, mode 0600, on
    // first use.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        throw KeychainError(step, "keychain: cannot open the lock file");
    }
    const auto deadline = std::chrono::steady_clock::now() + lockDeadline;
    // A non-blocking flock is retried in a loop so that a deadline can apply. EINTR and
    // EWOULDBLOCK are retried, and any other error throws at once.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline) {
            throw KeychainError(step, "keychain: the store stays locked");
        }
        std::this_thread::sleep_for(lockRetry);
    }
    return Lock(std::move(fd));
}

std::filesystem::path FileKeychain::itemPath(std::string_view service, std::string_view account) const {
    return directory_ / encodedName(service) / encodedName(account);
}

std::optional<Bytes> FileKeychain::readItem(const std::filesystem::path& item, Step step) const {
    try {
        switch (inspectOwnerOnly(item.parent_path(), S_IFDIR)) {
            case OwnerOnly::absent:
                // No service directory means no item, and the file is never opened.
                return std::nullopt;
            case OwnerOnly::refused:
                throw KeychainError(step, "keychain: the service directory is not owner-only");
            case OwnerOnly::accepted:
                break;
        }
        OwnerOnlyFile file = readOwnerOnlyFile(item);
        switch (file.state) {
            case OwnerOnly::absent:
                return std::nullopt;
            case OwnerOnly::refused:
                throw KeychainError(step, "keychain: the item is not an owner-only file");
            case OwnerOnly::accepted:
                break;
        }
        return std::move(file.contents);
    } catch (const std::system_error& error) {
        throw KeychainError(step, std::string("keychain: ") + error.what());
    }
}

void FileKeychain::writeItem(std::string_view service, std::string_view account, BytesView data) const {
    const std::filesystem::path serviceDirectory = directory_ / encodedName(service);
    // Creates the 0700 service directory on the first write. The result is not checked because,
    // with `create` true, ownDirectory returns true or throws.
    ownDirectory(serviceDirectory, Step::write, true);
    try {
        replaceOwnerOnlyFile(serviceDirectory, encodedName(account), data, calls_);
    } catch (const std::system_error& error) {
        throw KeychainError(Step::write, std::string("keychain: ") + error.what());
    }
}

void FileKeychain::removeItem(const std::filesystem::path& item) const {
    // Any unlink failure throws, including a file that vanished.
    if (::unlink(item.c_str()) != 0) {
        throw KeychainError(Step::remove, "keychain: cannot delete the item");
    }
}

std::optional<Bytes> FileKeychain::read(std::string_view service, std::string_view account) {
    const auto item = itemPath(service, account);
    const auto held = lock(Step::read, false);
    if (!held) {
        return std::nullopt;
    }
    return readItem(item, Step::read);
}

bool FileKeychain::update(std::string_view service, std::string_view account, BytesView data) {
    const auto item = itemPath(service, account);
    const auto held = lock(Step::write, false);
    // The store and the item must both exist; the data read here only proves the item is present.
    if (!held || !readItem(item, Step::write)) {
        return false;
    }
    writeItem(service, account, data);
    return true;
}

bool FileKeychain::add(std::string_view service, std::string_view account, BytesView data) {
    const auto item = itemPath(service, account);
    // With `create` true, lock returns a Lock or throws, so `held` needs no check here.
    const auto held = lock(Step::write, true);
    if (readItem(item, Step::write)) {
        return false;
    }
    writeItem(service, account, data);
    return true;
}

bool FileKeychain::remove(std::string_view service, std::string_view account) {
    const auto item = itemPath(service, account);
    const auto held = lock(Step::remove, false);
    if (!held) {
        return false;
    }
    // Only an item of this store's own form is deleted.
    const bool present = readItem(item, Step::remove).has_value();
    if (present) {
        removeItem(item);
    }
    // A deletion also clears what writes killed before their rename left
    // (a whole item among them), item or not; the lock keeps every other
    // writer of the store out.
    removeStaleTemporaries(item.parent_path(), ::getuid());
    return present;
}

Keychain::Comparison FileKeychain::removeIfEqual(std::string_view service, std::string_view account,
                                                 BytesView expected) {
    const auto item = itemPath(service, account);
    // The lock and the comparison report failures as read steps; only the unlink below reports a
    // remove step.
    const auto held = lock(Step::read, false);
    const auto stored = held ? readItem(item, Step::read) : std::nullopt;
    if (!stored) {
        if (held) {
            // Temporaries are cleared only when the store exists and its lock is held.
            removeStaleTemporaries(item.parent_path(), ::getuid());
        }
        return Comparison::absent;
    }
    // The four-iterator std::equal also compares lengths, so stored "abc" against expected "ab" is
    // different and the item stays.
    if (!std::equal(stored->begin(), stored->end(), expected.begin(), expected.end())) {
        return Comparison::different;
    }
    removeItem(item);
    removeStaleTemporaries(item.parent_path(), ::getuid());
    return Comparison::removed;
}

}  // namespace talvo
