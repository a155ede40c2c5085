#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/Bytes.hpp"
#include "platform/SystemPaths.hpp"

// What the platform does once the user approves a configuration profile in
// System Settings, or removes it, as far as the system looks: the forced
// preferences of every managed-preferences payload become the user's managed
// preferences ("/Library/Managed Preferences/<user>/<domain>.plist"), and go
// again with the profile. Installed profiles are kept by their identifier so
// a removal knows what to take out. Run as root by the profiles stand-in.
namespace talvo::standin {

// Where the profiles tool keeps the installed profiles, one
// "<identifier>.mobileconfig" each.
inline std::filesystem::path installedProfilesDirectory() {
    return std::filesystem::path(paths::standinStateDirectory) / "profiles";
}

// The browser profile Talvo IP hands to System Settings, in the user's
// private data directory, and the start of its identifier, which ends in
// the profile's number in lower case.
inline constexpr std::string_view handedProfileName = "TalvoIP-browser-prototype.mobileconfig";
inline constexpr std::string_view talvoProfilePrefix = "com.talvo.ip.prototype.";

// The profile the app handed over, as the user `owner` left it under
// `home`: every directory down to it opened without following a link, the
// file a regular one of the owner's, 1 MiB at most. None when any of that
// fails. Root reads it, so nothing the user links or swaps in is followed.
std::optional<std::string> readHandedProfile(const std::filesystem::path& home, uid_t owner);

class ManagedProfiles {
public:
    // `managedDirectory`: the user's managed preferences folder;
    // `installedDirectory`: where installed profiles are kept.
    ManagedProfiles(std::filesystem::path managedDirectory, std::filesystem::path installedDirectory);

    // Installs a profile (replacing one of the same identifier) and returns
    // its identifier. Throws std::runtime_error for a profile without a
    // usable identifier or payloads, or when the preferences cannot be written.
    std::string install(BytesView profile);

    // Removes the installed profile's forced values, each only while it is
    // still the value the profile set. Throws std::runtime_error when no
    // profile of that identifier is installed.
    void remove(std::string_view identifier);

private:
    const std::filesystem::path managedDirectory_;
    const std::filesystem::path installedDirectory_;
};

}  // namespace talvo::standin
