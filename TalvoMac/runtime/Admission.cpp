// Whether this Mac and this copy of the app may take over the connection
// service, and bringing the connection daemon into service.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "TalvoMac/base/UserFacingError.hpp"
#include "TalvoMac/runtime/MacRuntime.hpp"
#include "TalvoMac/runtime/NativeJournalStore.hpp"
#include "core/LossyUtf8.hpp"
#include "platform/SystemPaths.hpp"

namespace talvo {
namespace {

constexpr const char* unfinishedSentence = "请先完成原安装或恢复上次未完成的设置。";
constexpr const char* foreignRegistrationSentence = "旧后台的安装记录不符，未接管。";

// Any other status, enabled or awaiting approval included, counts as an existing registration.
bool isUnregistered(ServiceStatus status) {
    return status == ServiceStatus::notRegistered || status == ServiceStatus::notFound;
}

// A registration an earlier version of the app may have left.
struct EarlierRegistration {
    ServiceKind kind;
    std::string_view plistName;
    // The job identity that must own the listener on port 7890 before this registration may be
    // removed.
    std::string target;
};

}  // namespace

// The steps run in this order: install location, installation, user, browser policies, routing
// findings recorded before anything changes, port 7890 check, management status, and core. For the
// management check, a non-zero status or output lacking either "No" line refuses, so an answer
// that cannot be recognised counts as managed.
void MacRuntime::admissionPreflight(std::stop_token stop) {
    if (system->bundleLocation() != std::filesystem::path(paths::installedApp)) {
        throw UserFacingError("请先运行“安装 Talvo IP.pkg”，再从“应用程序”打开 Talvo IP。");
    }
    system->verifyInstallation();
    assertInstallingUser();
    system->checkBrowserPolicies();
    recordRoutingFindings();
    system->checkLocalPort(7890, 3, stop);

    const CommandResult enrollment = system->run(paths::profiles, {"status", "-type", "enrollment"}, 15, stop);
    const std::string text = decodeUtf8Lossy(enrollment.data);
    if (enrollment.status != 0 || text.find("MDM enrollment: No") == std::string::npos ||
        text.find("Enrolled via DEP: No") == std::string::npos) {
        throw UserFacingError(
            "此 Mac 已受单位或其他管理者管理，或无法确认管理状态。本测试版不能继续安装；没有更改设备管理设置。"
            "请联系服务方。");
    }
    system->verifyCore();
}

// Returns true once the background service is registered and not awaiting approval. An owned
// receipt that carries a configuration hash means the work was done earlier, so only the approval
// state is reported.
bool MacRuntime::installBackground(std::stop_token stop) {
    system->verifyInstallation();
    assertInstallingUser();
    files.prepareDirectory();

    const std::optional<MacReceipt> receipt = readReceipt();
    if (receipt && receipt->serviceOwned && receipt->configurationHash) {
        return !awaitsApproval();
    }
    if (!receipt || !receipt->serviceOwned) {
        if (!isUnregistered(system->daemonApprovalStatus())) {
            throw UserFacingError("发现未知后台注册；本 App 不接管。");
        }
        MacReceipt owned = receiptToInstallOver(receipt);
        owned.serviceOwned = true;
        // The receipt is marked owned before any registration changes, so a later run finds the
        // registration recorded as this installation's own.
        writeReceipt(owned);
    }

    // An owned receipt with the daemon already registered, as after an interrupted earlier run,
    // skips the start.
    if (!isUnregistered(system->daemonApprovalStatus())) {
        return !awaitsApproval();
    }
    retireRegistrations(stop);
    try {
        system->perform(MacSystem::BackgroundAction::start);
    } catch (...) {
        // A start the system holds for the user's approval is no failure:
        // the caller sends the user to the settings and resumes later.
        if (awaitsApproval()) {
            return !awaitsApproval();
        }
        throw;
    }
    return !awaitsApproval();
}

// The agent is always a candidate for retirement. The older daemon name is a candidate only while
// the current daemon property list does not exist.
void MacRuntime::retireRegistrations(std::stop_token stop) {
    std::vector<EarlierRegistration> registrations{
        {ServiceKind::agent, "com.talvo.ip.agent.plist", "gui/" + std::to_string(::getuid()) + "/com.talvo.ip.agent"},
    };
    if (!system->daemonPropertyListExists()) {
        registrations.push_back({ServiceKind::daemon, "com.talvo.ip.connection.plist", std::string(connectionTarget)});
    }

    for (const EarlierRegistration& registration : registrations) {
        const ServiceStatus status = system->registrationStatus(registration.kind, registration.plistName);
        // Registrations in any other state are skipped without reading the receipt.
        if (status != ServiceStatus::enabled && status != ServiceStatus::requiresApproval) {
            continue;
        }
        // Read afresh for every registration: only an owned receipt of this
        // installation lets one go.
        const std::optional<MacReceipt> receipt = readReceipt();
        if (!receipt || !receipt->serviceOwned) {
            throw UserFacingError(foreignRegistrationSentence);
        }
        // A listener on 7890 that is not this job's core stops the retirement.
        system->verifiedListener(7890, registration.target, 4, stop);
        system->unregister(registration.kind, registration.plistName);
        // Each retirement waits for the port to be released before the next registration is
        // handled, so later steps find the port free.
        system->waitForPortRelease(stop);
    }
}

// A missing, unowned or uninstalling receipt, a pending journal, or a missing configuration file
// each refuse with the same sentence. The result is false whenever approval is still awaited,
// before or after the restart.
bool MacRuntime::restoreBackground(std::stop_token stop) {
    system->verifyInstallation();
    const std::optional<MacReceipt> receipt = readReceipt();
    if (!receipt || !receipt->serviceOwned || receipt->uninstalling == true) {
        throw UserFacingError(unfinishedSentence);
    }
    if (NativeJournalStore(files).load()) {
        throw UserFacingError(unfinishedSentence);
    }
    if (!files.read(configurationFile)) {
        throw UserFacingError(unfinishedSentence);
    }
    assertInstallingUser();
    verifyOwnership();
    system->verifyCore();
    retireRegistrations(stop);
    if (awaitsApproval()) {
        return false;
    }
    // Both listeners are checked before the restart, so a foreign process on 7890 or 7891 stops
    // it.
    connectionListener(7890, stop);
    connectionListener(7891, stop);
    try {
        system->perform(MacSystem::BackgroundAction::restart);
    } catch (...) {
        if (awaitsApproval()) {
            return false;
        }
        throw;
    }
    return !awaitsApproval();
}

}  // namespace talvo
