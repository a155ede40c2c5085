/*
 * Reads other applications' property-list preferences from two layers per domain: the user's file
 * and an administrator-forced file. Each domain's pair is cached in domains_ until synchronize
 * replaces it. read builds a Layers value from readSharedFile and readManaged. Any failure gives
 * an empty, unreadable Layers rather than a partial one. copyValue, valueIsForced and copyKeyList
 * go through layers(), which reads a domain on first use. removePersistentDomain drops the cache
 * entry before unlinking the user file, so the next lookup reads the domain again.
 */
#include "platform/AppPreferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/DescriptorIo.hpp"
#include "core/OwnerOnlyFiles.hpp"
#include "core/UniqueFd.hpp"
#include "platform/HomeDirectory.hpp"
#include "platform/SharedFile.hpp"
#include "platform/SystemPaths.hpp"

namespace talvo {
namespace {

// Raised inside this file for a layer that cannot be trusted or read.
struct Unreadable : std::exception {};

// Only a parse whose root is a dictionary counts. A parse error or another root, such as an array,
// both become Unreadable, which read turns into an unreadable domain.
PropertyList::Dictionary dictionaryOf(BytesView bytes) {
    try {
        PropertyList value = PropertyList::parse(bytes);
        if (const auto* entries = value.dictionary()) {
            return *entries;
        }
    } catch (const PropertyListError&) {
    }
    throw Unreadable{};
}

// Only ownership and group or other write bits matter. For example, mode 0644 owned by root
// passes, and 0664 fails.
bool trusted(const struct stat& status, uid_t owner) {
    return status.st_uid == owner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The forced values of a domain. The folder and the file are opened without
// following links and judged through their descriptors, so nothing swapped
// in between is read.
PropertyList::Dictionary readManaged(const std::filesystem::path& directory, const std::string& file, uid_t owner) {
    // A missing folder or file means no forced values, an empty dictionary. Any other open error
    // throws, including the one O_NOFOLLOW causes on a link, and the domain then reads as
    // unreadable.
    const UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        if (errno == ENOENT) {
            return {};
        }
        throw Unreadable{};
    }
    struct stat status {};
    // The folder is judged through fstat on its open descriptor, and the file is then opened
    // relative to that descriptor with openat. A later rename of the folder's path therefore
    // cannot redirect the read.
    if (::fstat(folder.get(), &status) != 0 || !trusted(status, owner)) {
        throw Unreadable{};
    }
    // O_NONBLOCK keeps the open from hanging if the name is a FIFO; the S_ISREG check below then
    // refuses it.
    const UniqueFd in(::openat(folder.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) {
        if (errno == ENOENT) {
            return {};
        }
        throw Unreadable{};
    }
    if (::fstat(in.get(), &status) != 0 || !S_ISREG(status.st_mode) || !trusted(status, owner)) {
        throw Unreadable{};
    }
    return dictionaryOf(readToEnd(in.get(), file));
}

}  // namespace

FileAppPreferences::FileAppPreferences(std::filesystem::path userDirectory, std::filesystem::path managedDirectory,
                                       uid_t managedOwner)
    : userDirectory_(std::move(userDirectory)),
      managedDirectory_(std::move(managedDirectory)),
      managedOwner_(managedOwner) {}

FileAppPreferences FileAppPreferences::forCurrentUser() {
    // managedOwner keeps its default of 0, root, so forced values count only from root-owned files
    // and folders.
    return FileAppPreferences(homeDirectory() / paths::userPreferencesDirectory, managedDirectoryOf(currentUserName()));
}

std::filesystem::path FileAppPreferences::managedDirectoryOf(std::string_view userName) {
    requireFileName(userName);
    return std::filesystem::path(paths::managedPreferencesDirectory) / userName;
}

FileAppPreferences::Layers FileAppPreferences::read(std::string_view domain) const {
    Layers layers;
    try {
        // If requireFileName throws for the domain, the catch below returns an unreadable Layers.
        requireFileName(domain);
        const std::string file = std::string(domain) + ".plist";
        // A missing user file leaves the user layer empty without making the domain unreadable. A
        // present file that does not parse as a dictionary throws instead.
        if (const auto bytes = readSharedFile(userDirectory_ / file)) {
            layers.user = dictionaryOf(*bytes);
        }
        layers.managed = readManaged(managedDirectory_, file, managedOwner_);
        layers.readable = true;
    } catch (const std::exception&) {
        // Any failure discards both layers, so user values never show through when the managed
        // layer is untrusted, and readable stays false.
        return Layers{};
    }
    return layers;
}

const FileAppPreferences::Layers& FileAppPreferences::layers(std::string_view domain) {
    // The std::less<> comparator lets a string_view look up a key directly; a std::string is built
    // only when inserting.
    auto found = domains_.find(domain);
    if (found == domains_.end()) {
        // An unreadable result is cached too, so it is not retried until synchronize. The returned
        // reference stays valid while the entry exists, since map nodes do not move.
        found = domains_.emplace(std::string(domain), read(domain)).first;
    }
    return found->second;
}

bool FileAppPreferences::synchronize(std::string_view domain) {
    Layers fresh = read(domain);
    const bool readable = fresh.readable;
    // insert_or_assign replaces any cached layers, even with an unreadable result.
    domains_.insert_or_assign(std::string(domain), std::move(fresh));
    return readable;
}

std::optional<PropertyList> FileAppPreferences::copyValue(std::string_view key, std::string_view domain) {
    const Layers& found = layers(domain);
    // Managed is searched before user, so a key present in both returns the forced value.
    for (const auto* layer : {&found.managed, &found.user}) {
        if (const auto value = layer->find(key); value != layer->end()) {
            return value->second;
        }
    }
    return std::nullopt;
}

bool FileAppPreferences::valueIsForced(std::string_view key, std::string_view domain) {
    return layers(domain).managed.contains(key);
}

std::optional<std::vector<std::string>> FileAppPreferences::copyKeyList(std::string_view domain) {
    const Layers& found = layers(domain);
    // An unreadable domain and a domain without user values both give none, never an empty list.
    if (!found.readable || found.user.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> keys;
    for (const auto& [key, value] : found.user) {
        keys.push_back(key);
    }
    return keys;
}

bool FileAppPreferences::removePersistentDomain(std::string_view domain) {
    const std::string name = std::string(domain) + ".plist";
    // The name is checked by hand: an empty name, one with a slash, "." and ".." are refused, so
    // the unlink targets a single entry directly inside userDirectory_.
    if (domain.empty() || domain.find('/') != std::string_view::npos || domain == "." || domain == "..") {
        return false;
    }
    domains_.erase(std::string(domain));
    // ENOENT counts as success, so a domain with no file returns true. The cache entry is already
    // erased, so even a failed unlink leads to a fresh read later.
    return ::unlink((userDirectory_ / name).c_str()) == 0 || errno == ENOENT;
}

}  // namespace talvo
