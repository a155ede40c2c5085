/*
 * Decides, before the proxy core runs, whether the launcher may start it, and returns either the
 * core's path with its arguments or the first refusal met. prepareLaunch checks things in a fixed
 * order: identity (dropping from root through becomeOwner), the private directory and
 * configuration file, the core binary against the manifest's SHA-256, and the receipt's recorded
 * configuration hash against the configuration file's own hash. Every access to the system goes
 * through LauncherSystem. receiptConfigurationHash also works on receipt text alone.
 */
#include "launcher/Launcher.hpp"

#include <cstdint>
#include <optional>

#include "core/JsonReader.hpp"
#include "platform/SystemPaths.hpp"

namespace talvo::launcher {
namespace {

// A Boolean of the receipt; the numbers 1 and 0 count as true and false.
std::optional<bool> booleanOf(const JsonValue* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->isBoolean()) {
        return value->boolean();
    }
    // Only the exact values 1 and 0 count; any other number, and any string, array or object,
    // gives none.
    if (value->isNumber() && (value->number().value == 1 || value->number().value == 0)) {
        return value->number().value == 1;
    }
    return std::nullopt;
}

// Becomes the installing user, for a launcher started as root.
std::optional<Refusal> becomeOwner(LauncherSystem& system) {
    const auto owner = system.installationOwner();
    if (!owner) {
        return Refusal::ownerRecord;
    }
    const uid_t uid = *owner;
    const auto account = system.account(uid);
    // The cast refuses a gid with its top bit set: for example 0xFFFFFFFF reads as -1.
    if (!account || !account->name || !account->home || std::int32_t(account->gid) < 0) {
        return Refusal::ownerAccount;
    }
    if (!account->home->starts_with(paths::userHomesPrefix)) {
        return Refusal::ownerHome;
    }
    const gid_t gid = account->gid;
    // Groups and the group id are set while still root; once setUserId drops root, the process
    // could no longer change them.
    if (!system.initializeGroups(*account->name, gid) || !system.setGroupId(gid) || !system.setUserId(uid)) {
        return Refusal::identityChange;
    }
    // Both the real and the effective ids are checked afterwards, so a call that claims success
    // but leaves either id unchanged still refuses.
    if (system.realUserId() != uid || system.effectiveUserId() != uid || system.realGroupId() != gid ||
        system.effectiveGroupId() != gid) {
        return Refusal::identityCheck;
    }
    // The environment is set only after every identity check has passed.
    system.setEnvironment("HOME", *account->home);
    system.setEnvironment("USER", *account->name);
    system.setEnvironment("LOGNAME", *account->name);
    return std::nullopt;
}

}  // namespace

std::string_view name(Refusal refusal) noexcept {
    switch (refusal) {
        case Refusal::ownerRecord:
            return "ownerRecord";
        case Refusal::ownerAccount:
            return "ownerAccount";
        case Refusal::ownerHome:
            return "ownerHome";
        case Refusal::identityChange:
            return "identityChange";
        case Refusal::identityCheck:
            return "identityCheck";
        case Refusal::currentUser:
            return "currentUser";
        case Refusal::configurationMissing:
            return "configurationMissing";
        case Refusal::privateDirectory:
            return "privateDirectory";
        case Refusal::privateConfiguration:
            return "privateConfiguration";
        case Refusal::executablePath:
            return "executablePath";
        case Refusal::manifest:
            return "manifest";
        case Refusal::coreChecksum:
            return "coreChecksum";
        case Refusal::receipt:
            return "receipt";
        case Refusal::serviceOwnership:
            return "serviceOwnership";
        case Refusal::uninstalling:
            return "uninstalling";
        case Refusal::configurationHash:
            // configurationHash breaks out to the final return, and so does any value outside the
            // enum.
            break;
    }
    return "configurationHash";
}

std::variant<std::string, Refusal> receiptConfigurationHash(std::string_view receiptText) {
    JsonValue receipt;
    try {
        receipt = JsonValue(readJsonObject(receiptText));
    } catch (const JsonReadError&) {
        return Refusal::receipt;
    }
    // An absent or unreadable serviceOwned compares unequal to true and refuses, while an absent
    // uninstalling below lets the launch go on.
    if (booleanOf(receipt.find("serviceOwned")) != true) {
        return Refusal::serviceOwnership;
    }
    if (booleanOf(receipt.find("uninstalling")) == true) {
        return Refusal::uninstalling;
    }
    const JsonValue* recordedHash = receipt.find("configurationHash");
    if (recordedHash == nullptr || !recordedHash->isString()) {
        return Refusal::configurationHash;
    }
    return recordedHash->string();
}

std::variant<Execution, Refusal> prepareLaunch(LauncherSystem& system) {
    // New files get no group or other permissions.
    system.setFileCreationMask(077);
    if (system.realUserId() == 0) {
        if (const auto refusal = becomeOwner(system)) {
            return *refusal;
        }
    }

    // Whether or not it changed identity, the launcher runs only as the
    // recorded user.
    const uid_t current = system.realUserId();
    const auto owner = system.installationOwner();
    const auto account = system.account(current);
    // This also catches a root launcher whose becomeOwner switched to a uid that is not the
    // recorded owner.
    if (!owner || *owner != current || !account || !account->home) {
        return Refusal::currentUser;
    }

    const std::filesystem::path support = std::filesystem::path(*account->home) / paths::privateDataDirectory;
    const std::filesystem::path configuration = support / paths::privateConfigurationFile;
    // A missing configuration gets its own refusal before either privacy check.
    if (!system.exists(configuration)) {
        return Refusal::configurationMissing;
    }
    if (!system.isPrivateItem(support, true)) {
        return Refusal::privateDirectory;
    }
    if (!system.isPrivateItem(configuration, false)) {
        return Refusal::privateConfiguration;
    }

    // The bundle's "Contents", two levels above "Contents/MacOS/TalvoAgent".
    const auto executable = system.executablePath();
    if (!executable) {
        return Refusal::executablePath;
    }
    const std::filesystem::path contents = executable->parent_path().parent_path();
    const auto manifest = system.propertyList(contents / paths::coreManifest);
    // No manifest, no binarySHA256 key, or a non-string value all give the same refusal.
    const PropertyList* expected = manifest ? manifest->find("binarySHA256") : nullptr;
    if (expected == nullptr || expected->string() == nullptr) {
        return Refusal::manifest;
    }
    const std::filesystem::path core = contents / paths::coreInContents;
    const auto coreHash = system.fileSha256(core);
    // The hashes are compared as exact strings.
    if (!coreHash || *coreHash != *expected->string()) {
        return Refusal::coreChecksum;
    }

    const std::filesystem::path receiptPath = support / paths::privateReceiptFile;
    // Privacy is checked before the receipt is read, and both failures give the receipt refusal.
    if (!system.isPrivateItem(receiptPath, false)) {
        return Refusal::receipt;
    }
    const auto receiptBytes = system.readPrivateFile(receiptPath);
    if (!receiptBytes) {
        return Refusal::receipt;
    }
    const auto recordedHash = receiptConfigurationHash(textOf(*receiptBytes));
    // The receipt's own refusals pass through unchanged.
    if (const Refusal* refusal = std::get_if<Refusal>(&recordedHash)) {
        return *refusal;
    }
    const auto configurationHash = system.fileSha256(configuration);
    if (!configurationHash || *configurationHash != std::get<std::string>(recordedHash)) {
        return Refusal::configurationHash;
    }

    // The core gets the arguments "run -c <configuration>", with the core's own path as the first
    // argument.
    return Execution{core, {core.string(), "run", "-c", configuration.string()}};
}

}  // namespace talvo::launcher
