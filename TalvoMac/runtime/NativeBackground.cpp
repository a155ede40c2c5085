#include "TalvoMac/runtime/NativeBackground.hpp"

#include <sys/stat.h>

#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "TalvoMac/base/UserFacingError.hpp"
#include "core/LifecycleError.hpp"
#include "core/LossyUtf8.hpp"
#include "core/RoutingIdentity.hpp"
#include "core/Text.hpp"
#include "platform/SignatureRecord.hpp"

namespace talvo {
namespace {

constexpr double actionLimit = 120;

// The script around the action word: everything up to the space after the
// quote that closes the script path (built in appleScript), and everything
// from the quote that closes the shell command.
constexpr std::string_view scriptTail =
    "\" with administrator privileges\n"
    "    return \"TALVO_BACKGROUND_OK\"\n"
    "on error messageText number errorNumber\n"
    "    if errorNumber is -128 then return \"TALVO_BACKGROUND_CANCELLED\"\n"
    "    return \"TALVO_BACKGROUND_FAILED\"\n"
    "end try";

// An item the root action relies on: present, no link, the trusted owner's
// and writable by no group or other user.
bool trusted(const std::filesystem::path& item, uid_t owner) {
    struct stat status {};
    return ::lstat(item.c_str(), &status) == 0 && !S_ISLNK(status.st_mode) && status.st_uid == owner &&
           (status.st_mode & 022) == 0;
}

}  // namespace

std::filesystem::path standardised(const std::filesystem::path& path) {
    std::filesystem::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

std::string_view NativeBackground::word(Action action) noexcept {
    switch (action) {
        case Action::start:
            return "start";
        case Action::restart:
            return "restart";
        case Action::stop:
            return "stop";
        case Action::uninstall:
            return "uninstall";
        case Action::removeApp:
            break;
    }
    return "remove-app";
}

NativeBackground::NativeBackground() : NativeBackground(Host()) {}

NativeBackground::NativeBackground(Host host) : host_(std::move(host)) {}

std::string NativeBackground::appleScript(Action action) {
    // The path is always the installed location's, never the running
    // bundle's; verifyInstallation has proved them one.
    std::string script = "try\n    do shell script \"";
    script += paths::shell;
    script += " '";
    script += paths::installedApp;
    script += '/';
    script += paths::bundleManagementScript;
    script += "' ";
    script += word(action);
    script += scriptTail;
    return script;
}

void NativeBackground::interpret(std::int32_t status, BytesView output) {
    const std::string decoded = decodeUtf8Lossy(output);
    const std::string_view text = trimWhitespace(decoded);
    if (status == 0 && text == "TALVO_BACKGROUND_CANCELLED") {
        throw LifecycleFailure(LifecycleError::cancelled);
    }
    if (status == 0 && text == "TALVO_BACKGROUND_OK") {
        return;
    }
    throw UserFacingError("后台操作未完成。请检查系统的后台项目授权，或保留此提示联系服务方。错误编号 QTX-M104。");
}

CommandResult NativeBackground::runAppleScript(Action action) const {
    return host_.run(std::filesystem::path(paths::osascript), {"-e", appleScript(action)}, true, actionLimit, {});
}

void NativeBackground::perform(Action action) const {
    verifyInstallation();
    const CommandResult result = runAppleScript(action);
    interpret(result.status, result.data);
}

ServiceStatus NativeBackground::daemonApprovalStatus() const noexcept {
    std::error_code error;
    if (!std::filesystem::exists(host_.daemonPlist, error)) {
        return ServiceStatus::notRegistered;
    }
    try {
        return host_.serviceManager->legacyStatus(host_.daemonPlist);
    } catch (const std::exception&) {
        return ServiceStatus::notFound;
    }
}

void NativeBackground::verifyInstallation() const {
    bool holds = false;
    try {
        holds = installationHolds();
    } catch (const std::exception&) {
        // What failed inside a check is never shown: the sentence says it all.
    }
    if (!holds) {
        throw UserFacingError(
            "安装包完整性或安装位置未通过验证。请联系服务方获取完整安装包，无需反复授权。错误编号 QTX-M103。");
    }
}

bool NativeBackground::installationHolds() const {
    const std::filesystem::path bundle = standardised(host_.application);
    if (standardised(host_.runningBundle.root()) != bundle) {
        return false;
    }
    // Every directory on the way to the three items as well: one that
    // another user could write would let them swap what lies below it after
    // this check and before root runs it.
    const std::filesystem::path script(paths::bundleManagementScript);
    const std::filesystem::path launcher(paths::bundleLauncher);
    const std::filesystem::path core(paths::bundleCore);
    const std::array<std::filesystem::path, 8> items = {
        bundle,
        bundle / paths::bundleContents,
        bundle / script.parent_path(),
        bundle / script,
        bundle / launcher.parent_path(),
        bundle / launcher,
        bundle / core.parent_path(),
        bundle / core,
    };
    for (const auto& item : items) {
        if (!trusted(item, host_.trustedOwner)) {
            return false;
        }
    }

    const std::array<std::pair<std::filesystem::path, std::string_view>, 3> signedCode = {{
        {bundle, RoutingIdentity::appID},
        {bundle / launcher, RoutingIdentity::connectionID},
        {bundle / core, RoutingIdentity::coreID},
    }};
    const CodeSignature& codeSignature = *host_.codeSignature;
    if (!host_.runningBundle.infoIsTrue("TalvoLaunchdUAT")) {
        const RoutingIdentity::Signer signer = RoutingIdentity::currentSigner(codeSignature);
        if (signer.kind != RoutingIdentity::Signer::Kind::developerID) {
            return false;
        }
        for (const auto& [code, identifier] : signedCode) {
            RoutingIdentity::verify(code, identifier, signer, codeSignature);
        }
        return true;
    }
    // A test build runs ad-hoc signed code, and only when it says so twice.
    if (!host_.runningBundle.infoIsTrue("TalvoPolicyPrototype")) {
        return false;
    }
    constexpr std::uint32_t flags =
        CodeValidation::strictValidate | CodeValidation::checkNestedCode | CodeValidation::checkAllArchitectures;
    for (const auto& [code, identifier] : signedCode) {
        codeSignature.checkValidity(code, flags, std::nullopt);
        const SigningInformation information = codeSignature.signingInformation(code);
        if (information.identifier != identifier || (information.flags & adhocSignatureFlag) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace talvo
