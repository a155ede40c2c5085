#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "launcher/LauncherSystem.hpp"

namespace talvo::launcher {

// Why the launcher ends without starting the proxy core, one case per check,
// in the order the checks run. The program itself says nothing: the desktop
// app notices the missing listener and tells the user.
enum class Refusal {
    ownerRecord,           // no valid "owner.uid" while root
    ownerAccount,          // the owner has no account, name or home, or a negative group
    ownerHome,             // the owner's home is not under "/Users/"
    identityChange,        // initgroups, setgid or setuid failed
    identityCheck,         // the IDs after the change are not the owner's
    currentUser,           // the record does not name the user now running, or that user has no home
    configurationMissing,  // no "config.json"
    privateDirectory,      // the private data directory is not the user's own, closed to group and others
    privateConfiguration,  // "config.json" is not a private regular file
    executablePath,        // the launcher's own path cannot be had
    manifest,              // no manifest dictionary with a text "binarySHA256"
    coreChecksum,          // the core cannot be read or its SHA-256 differs
    receipt,               // "receipt.json" is not a private file holding a JSON object
    serviceOwnership,      // the receipt does not own the service
    uninstalling,          // the receipt is marked as uninstalling
    configurationHash,     // "config.json" is not the configuration the receipt records
};

std::string_view name(Refusal refusal) noexcept;

// The proxy core to execute in place of the launcher: the program and its
// whole argument vector, the program's path first.
struct Execution {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    friend bool operator==(const Execution&, const Execution&) = default;
};

// What the launcher reads of the owner's receipt (the text of
// "receipt.json"): the configuration hash it records, when it is a JSON
// object that owns the service and is not uninstalling; otherwise the check
// it fails (receipt, serviceOwnership, uninstalling or configurationHash).
std::variant<std::string, Refusal> receiptConfigurationHash(std::string_view receipt);

// The connection launcher's whole job up to the replacement of its process
// image: started as root it becomes the installing user (groups, group and
// user IDs, checked; then HOME, USER and LOGNAME), and as whoever it runs it
// proves that the user's private directory, "config.json", the receipt and
// the bundle's proxy core are what the desktop app committed. Returns what
// to execute, or the first check that failed; the identity change and the
// environment are made through `system` on the way.
std::variant<Execution, Refusal> prepareLaunch(LauncherSystem& system);

}  // namespace talvo::launcher
