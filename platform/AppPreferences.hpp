#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PropertyList.hpp"

namespace talvo {

// Other applications' preferences as the current user sees them, on any
// host: per preference domain ("com.google.Chrome"), the user's own values
// and the values an administrator forces (managed preferences, installed by
// configuration profiles). Values are read through the application's search
// list, in which a forced value wins. The system only reads them. Tests use
// a fake that can fail each operation. The one change it makes: the app
// removes its own domain after it uninstalled itself.
class AppPreferences {
public:
    virtual ~AppPreferences() = default;

    // Reads the domain afresh; later reads see its values as they are now.
    // False when it cannot be read.
    virtual bool synchronize(std::string_view domain) = 0;
    // The key's value: the forced one when there is one, else the user's.
    virtual std::optional<PropertyList> copyValue(std::string_view key, std::string_view domain) = 0;
    // Whether an administrator forces the key.
    virtual bool valueIsForced(std::string_view key, std::string_view domain) = 0;
    // The keys of the user's own values of the domain; none when there is no
    // list.
    virtual std::optional<std::vector<std::string>> copyKeyList(std::string_view domain) = 0;
    // Removes the user's own values of the domain; a domain without any is
    // no error. False when they could not be removed.
    virtual bool removePersistentDomain(std::string_view domain) = 0;
};

// The Linux build's preferences: "<domain>.plist" in the user's
// "Library/Preferences", and the forced values in
// "/Library/Managed Preferences/<user name>/<domain>.plist". A managed file
// counts only when it and its folder are the trusted owner's (root) and
// writable by no one else, as nobody else may force a value; an untrusted
// or unreadable file makes the domain unreadable. A domain is read when it
// is synchronized or first used, and kept until it is synchronized again.
class FileAppPreferences : public AppPreferences {
public:
    FileAppPreferences(std::filesystem::path userDirectory, std::filesystem::path managedDirectory,
                       uid_t managedOwner = 0);

    // The places of the process's real user, from the user database.
    static FileAppPreferences forCurrentUser();

    // "<managedPreferencesDirectory>/<user name>".
    static std::filesystem::path managedDirectoryOf(std::string_view userName);

    bool synchronize(std::string_view domain) override;
    std::optional<PropertyList> copyValue(std::string_view key, std::string_view domain) override;
    bool valueIsForced(std::string_view key, std::string_view domain) override;
    std::optional<std::vector<std::string>> copyKeyList(std::string_view domain) override;
    // Deletes the user's "<domain>.plist"; a link there is removed itself,
    // never followed.
    bool removePersistentDomain(std::string_view domain) override;

private:
    struct Layers {
        bool readable = false;
        PropertyList::Dictionary user;
        PropertyList::Dictionary managed;
    };

    const Layers& layers(std::string_view domain);
    Layers read(std::string_view domain) const;

    const std::filesystem::path userDirectory_;
    const std::filesystem::path managedDirectory_;
    const uid_t managedOwner_;
    std::map<std::string, Layers, std::less<>> domains_;
};

}  // namespace talvo
