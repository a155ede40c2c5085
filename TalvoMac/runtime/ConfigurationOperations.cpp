// The runtime's first three operations of a configuration change (active
// configuration, check, apply) and the software-choices test they share.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "TalvoMac/base/UserFacingError.hpp"
#include "TalvoMac/routing/LoadSoftwareRules.hpp"
#include "TalvoMac/runtime/MacRuntime.hpp"
#include "TalvoMac/runtime/ProfileChecks.hpp"
#include "core/AccessCode.hpp"
#include "core/Cancellation.hpp"
#include "core/LifecycleError.hpp"
#include "core/SoftwareRules.hpp"

namespace talvo {
namespace {

constexpr std::string_view softwareChoicesTag = "talvo-software-choices";

}  // namespace

// This string must match the rule set's "path" exactly in usesSoftwareChoices, and check passes
// the same string to the profile.
std::string MacRuntime::softwareRulesPath() const {
    return (files.root() / SoftwareRules::filename).string();
}

bool MacRuntime::usesSoftwareChoices(BytesView configuration, bool requireFindProcess) const {
    // Parsing does not throw: invalid JSON yields a discarded value, which is not an object, so
    // the result is false.
    const nlohmann::json document = nlohmann::json::parse(configuration.begin(), configuration.end(), nullptr, false);
    if (!document.is_object()) {
        return false;
    }
    const auto route = document.find("route");
    if (route == document.end() || !route->is_object() || route->empty()) {
        return false;
    }
    const auto ruleSets = route->find("rule_set");
    if (ruleSets == route->end() || !ruleSets->is_array()) {
        return false;
    }
    // A single non-object entry makes the answer false, even when another entry would match.
    for (const auto& entry : *ruleSets) {
        if (!entry.is_object()) {
            return false;
        }
    }
    if (requireFindProcess) {
        const auto findProcess = route->find("find_process");
        // Only the JSON value true passes; 1 or "true" do not.
        if (findProcess == route->end() || *findProcess != true) {
            return false;
        }
    }
    const std::string path = softwareRulesPath();
    for (const auto& entry : *ruleSets) {
        const auto tag = entry.find("tag");
        const auto entryPath = entry.find("path");
        // The tag and the path must both match within the same entry.
        if (tag != entry.end() && *tag == softwareChoicesTag && entryPath != entry.end() && *entryPath == path) {
            return true;
        }
    }
    return false;
}

// Empty when the credential store holds nothing for the active account.
std::optional<Bytes> MacRuntime::activeConfiguration() {
    return credentials.read(CredentialStore::activeAccount);
}

void MacRuntime::check(const Bytes& candidate, std::stop_token stop) {
    runStep(checkLabel, [&] {
        system->verifyInstallation();
        reportProgress("检查接入码和连接安全性");
        const StoredAccess access = decodedRecord(candidate);
        const AccessProfile profile = AccessCode::resolve(access.nodeCode, access.userCode);
        rejectDemonstrationProfile(profile);
        validateProfileCertificates(profile);

        // The three configurations the codes can produce, generated and
        // compared one at a time in this order.
        const bool produced = profile.configurationData(false, std::nullopt) == access.config ||
                              profile.configurationData(true, std::nullopt) == access.config ||
                              profile.configurationData(true, softwareRulesPath()) == access.config;
        if (!produced) {
            throw UserFacingError("候选配置与授权码不一致。");
        }

        // A configuration that references software choices also needs the rules file to exist and
        // to load; loadSoftwareRules' own errors pass on.
        if (usesSoftwareChoices(access.config, false)) {
            if (!files.read(SoftwareRules::filename)) {
                throw UserFacingError("软件选择记录缺失，请重新启用软件连接。");
            }
            loadSoftwareRules(files);
        }

        system->checkConfiguration(access.config, files, stop);
        // A cancellation requested during the core's check still ends the step as cancelled rather
        // than as passed.
        throwIfCancelled(stop);
    });
}

void MacRuntime::apply(const Bytes& candidate, std::stop_token stop) {
    runStep(applyLabel, [&] {
        // Cleared first, so that a memory left by an earlier apply never reaches this apply's
        // rollback.
        setCancelledActivation(std::nullopt);
        system->verifyInstallation();
        reportProgress("更新连接配置");
        const StoredAccess access = decodedRecord(candidate);
        assertInstallingUser();
        verifyOwnership();
        const auto owned = readReceipt();
        if (!owned || !owned->serviceOwned) {
            throw UserFacingError("缺少本人后台注册记录。");
        }
        retireRegistrations(stop);

        // The listener identity and the previous file are both captured before the new
        // configuration is written; the rollback needs them to judge whether the running core is
        // unchanged.
        const std::optional<std::string> listener = connectionListener(7890, stop);
        connectionListener(7891, stop);
        const std::optional<Bytes> previous = files.read(configurationFile);

        files.write(access.config, configurationFile);
        recordOwnedConfiguration(access.config);

        try {
            system->perform(MacSystem::BackgroundAction::restart);
        } catch (const LifecycleFailure& failure) {
            // The prompt was dismissed: the running core never saw the
            // candidate, which the rollback may use to spare a second prompt.
            if (failure.error() == LifecycleError::cancelled) {
                // made yields none when the previous file or the listener identity is missing,
                // which leaves the memory cleared.
                setCancelledActivation(CancelledNativeActivation::made(previous, listener));
            }
            throw;
        }
        // A restart that succeeds while approval is still pending is still a failure, and the
        // caller restores the previous configuration.
        if (awaitsApproval()) {
            throw UserFacingError("后台权限尚未批准，请在系统设置中允许 Talvo IP 后重试；本次操作将恢复原配置。");
        }
    });
}

}  // namespace talvo
