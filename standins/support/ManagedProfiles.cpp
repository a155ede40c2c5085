/*
 * Turns a configuration profile into managed preference files and takes it out again. profileOf
 * parses the property list, checks that the identifier and every preference domain can serve as
 * file names, and gathers the forced key/value pairs of each preferences payload by domain.
 * install merges those pairs into one plist per domain under the managed directory and keeps the
 * profile's own bytes under the installed directory; remove parses those kept bytes again and
 * erases only the values that still match. readDomain and writeDomain share the per-domain files:
 * a file that does not exist reads as an empty dictionary, and an empty dictionary deletes the
 * file. readHandedProfile separately reads the profile a user left in their home, opening every
 * step without following a link.
 */
#include "standins/support/ManagedProfiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <utility>

#include "core/OwnerOnlyFiles.hpp"
#include "core/UniqueFd.hpp"
#include "platform/PropertyList.hpp"
#include "platform/SharedFile.hpp"

namespace talvo::standin {
namespace {

using Dictionary = PropertyList::Dictionary;
// Domain → forced key → value.
using Forced = std::map<std::string, Dictionary>;

// Payloads of any other type are skipped, so only this kind contributes forced values.
constexpr std::string_view preferencesPayload = "com.apple.ManagedClient.preferences";

struct Profile {
    std::string identifier;
    // Per domain, a key seen again later in the profile overwrites the earlier value.
    Forced forced;
};

// Every failure in this file leaves as std::runtime_error with a message, including parse and
// file-name errors that are caught and converted here.
[[noreturn]] void refuse(const std::string& why) {
    throw std::runtime_error(why);
}

Profile profileOf(BytesView bytes) {
    PropertyList root;
    try {
        root = PropertyList::parse(bytes);
    } catch (const PropertyListError&) {
        refuse("the profile is no property list");
    }
    const PropertyList* identifier = root.find("PayloadIdentifier");
    const PropertyList* payloads = root.find("PayloadContent");
    if (identifier == nullptr || identifier->string() == nullptr || payloads == nullptr ||
        payloads->array() == nullptr) {
        refuse("the profile has no identifier or no payloads");
    }
    // The identifier becomes "<identifier>.mobileconfig" in the installed directory, so it has to
    // pass as a plain file name.
    Profile profile{*identifier->string(), {}};
    try {
        requireFileName(profile.identifier);
    } catch (const std::invalid_argument&) {
        refuse("the profile's identifier cannot name a file");
    }
    // A payload without a type string, of another type, or without a dictionary content is skipped
    // rather than refused.
    for (const PropertyList& payload : *payloads->array()) {
        const PropertyList* type = payload.find("PayloadType");
        const PropertyList* content = payload.find("PayloadContent");
        if (type == nullptr || type->string() == nullptr || *type->string() != preferencesPayload ||
            content == nullptr || content->dictionary() == nullptr) {
            continue;
        }
        for (const auto& [domain, settings] : *content->dictionary()) {
            try {
                // Unlike a malformed payload, a domain that cannot name a file refuses the whole
                // profile, even before it is known whether that domain forces anything, because it
                // becomes "<domain>.plist".
                requireFileName(domain);
            } catch (const std::invalid_argument&) {
                refuse("a preference domain cannot name a file");
            }
            const PropertyList* forced = settings.find("Forced");
            if (forced == nullptr || forced->array() == nullptr) {
                continue;
            }
            for (const PropertyList& entry : *forced->array()) {
                const PropertyList* values = entry.find("mcx_preference_settings");
                if (values == nullptr || values->dictionary() == nullptr) {
                    continue;
                }
                for (const auto& [key, value] : *values->dictionary()) {
                    // For example, two Forced entries for the same domain that set "A" to 1 and
                    // then to 2 leave 2.
                    profile.forced[domain].insert_or_assign(key, value);
                }
            }
        }
    }
    return profile;
}

std::filesystem::path domainFile(const std::filesystem::path& directory, const std::string& domain) {
    return directory / (domain + ".plist");
}

// A file that readSharedFile cannot return reads as empty; a file that does not parse is not
// caught here, so the parser's exception propagates.
Dictionary readDomain(const std::filesystem::path& file) {
    const auto bytes = readSharedFile(file);
    if (!bytes) {
        return {};
    }
    const PropertyList values = PropertyList::parse(*bytes);
    if (values.dictionary() == nullptr) {
        refuse("managed preferences that are no dictionary: " + file.string());
    }
    return *values.dictionary();
}

void writeDomain(const std::filesystem::path& file, const Dictionary& values) {
    // With no keys left, the domain's file is deleted instead of being written empty; removing a
    // file that does not exist does not throw.
    if (values.empty()) {
        std::filesystem::remove(file);
    } else {
        // Written as XML with mode 0644, so the managed preferences stay readable to the user
        // while only the owner can write them.
        replaceSharedFile(file, PropertyList(values).serialize(PropertyListFormat::xml), 0644);
    }
}

}  // namespace

ManagedProfiles::ManagedProfiles(std::filesystem::path managedDirectory, std::filesystem::path installedDirectory)
    : managedDirectory_(std::move(managedDirectory)), installedDirectory_(std::move(installedDirectory)) {}

std::string ManagedProfiles::install(BytesView bytes) {
    const Profile profile = profileOf(bytes);
    // Reinstalling an identifier first takes out the old version's values, so keys the new version
    // drops do not linger.
    if (std::filesystem::exists(installedDirectory_ / (profile.identifier + ".mobileconfig"))) {
        remove(profile.identifier);
    }
    std::filesystem::create_directories(managedDirectory_);
    // The folder is set to 0755 on every install, whatever mode it had before.
    std::filesystem::permissions(managedDirectory_,
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec);
    for (const auto& [domain, forced] : profile.forced) {
        // Merged into what the file already holds: keys from other profiles stay, and keys this
        // profile forces are overwritten.
        Dictionary values = readDomain(domainFile(managedDirectory_, domain));
        for (const auto& [key, value] : forced) {
            values.insert_or_assign(key, value);
        }
        writeDomain(domainFile(managedDirectory_, domain), values);
    }
    std::filesystem::create_directories(installedDirectory_);
    // Stored only after every domain has been written, so a failed write leaves this profile
    // unrecorded; the exact bytes are kept so remove parses what was installed.
    replaceSharedFile(installedDirectory_ / (profile.identifier + ".mobileconfig"), bytes, 0600);
    return profile.identifier;
}

void ManagedProfiles::remove(std::string_view identifier) {
    try {
        // Checked before the path is built, so an identifier such as "../x" cannot point outside
        // the installed directory.
        requireFileName(identifier);
    } catch (const std::invalid_argument&) {
        refuse("no profile has that identifier");
    }
    const std::filesystem::path installed = installedDirectory_ / (std::string(identifier) + ".mobileconfig");
    const auto bytes = readSharedFile(installed);
    if (!bytes) {
        refuse("no profile with identifier " + std::string(identifier) + " is installed");
    }
    for (const auto& [domain, forced] : profileOf(*bytes).forced) {
        Dictionary values = readDomain(domainFile(managedDirectory_, domain));
        for (const auto& [key, value] : forced) {
            // A value that has since changed stays: if this profile set A=1 and A now holds 2,
            // removing the profile leaves A=2.
            if (const auto found = values.find(key); found != values.end() && found->second == value) {
                values.erase(found);
            }
        }
        writeDomain(domainFile(managedDirectory_, domain), values);
    }
    // The profile's file goes last, after every domain has been rewritten.
    std::filesystem::remove(installed);
}

std::optional<std::string> readHandedProfile(const std::filesystem::path& home, uid_t owner) {
    if (!home.is_absolute()) {
        return std::nullopt;
    }
    // The home directory and then each component of the private data directory are opened relative
    // to the previous descriptor with O_NOFOLLOW, so no step can be a symbolic link.
    UniqueFd directory(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (const auto& part : std::filesystem::path(paths::privateDataDirectory)) {
        if (!directory) {
            return std::nullopt;
        }
        directory = UniqueFd(::openat(directory.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!directory) {
        return std::nullopt;
    }
    const UniqueFd file(::openat(directory.get(), std::string(handedProfileName).c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    // 1 MiB; larger files are refused without being read.
    constexpr off_t largestProfile = 1 << 20;
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != owner ||
        info.st_size > largestProfile) {
        return std::nullopt;
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return content;
        }
        content.append(buffer, std::size_t(n));
        // The size is checked again while reading, because the file can grow after fstat.
        if (content.size() > std::size_t(largestProfile)) {
            return std::nullopt;
        }
    }
}

}  // namespace talvo::standin
