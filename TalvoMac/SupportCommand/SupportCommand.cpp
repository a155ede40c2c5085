/*
 * Splits the process at start between the window and a one-shot support command, and runs that
 * command. programMain drops the program name and asks programMode. With no recognised option the
 * user interface runs; with exactly one recognised option the support command runs; anything else
 * is refused on standard error with status 2. In support mode, run builds a SupportCommand whose
 * execute makes the runtime, takes the instance lock for changing options, performs the option and
 * prints one JSON object. run then flushes every stream and ends with _Exit. Any exception inside
 * execute becomes the error object and status 1.
 */
#include "TalvoMac/SupportCommand/SupportCommand.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "TalvoMac/app/AppFunctions.hpp"
#include "TalvoMac/base/UserFacingError.hpp"
#include "TalvoMac/runtime/CredentialStore.hpp"
#include "core/JsonWriter.hpp"
#include "platform/Bundle.hpp"

namespace talvo {
namespace {

// Timeout passed to both verifiedListener checks in printStatus.
constexpr double listenerTimeout = 5.0;

// Works on any container of string_view, such as options or lockingOptions. The match is exact, so
// "--enable-menu=1" is not a match.
bool isOneOf(std::string_view argument, const auto& list) {
    return std::find(list.begin(), list.end(), argument) != list.end();
}

}  // namespace

// Example: {"--enable-menu"} gives support and {"--enable-menu", "-v"} gives unsupported, because
// the size is 2. {"-x"} gives userInterface, since unknown arguments alone still open the window.
ProgramMode programMode(const std::vector<std::string>& arguments) {
    const bool anyOption = std::any_of(arguments.begin(), arguments.end(), [](const std::string& argument) {
        return isOneOf(argument, SupportCommand::options);
    });
    if (!anyOption) {
        return ProgramMode::userInterface;
    }
    return arguments.size() == 1 ? ProgramMode::support : ProgramMode::unsupported;
}

int programMain(int argc, char** argv, const std::function<int(int, char**)>& userInterface) {
    // std::min(argc, 1) skips argv[0] when it exists and copes with argc 0, where the range is
    // empty and the mode is userInterface.
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    switch (programMode(arguments)) {
        case ProgramMode::userInterface:
            // The window gets the original argc and argv, with the program name still first.
            return userInterface(argc, argv);
        case ProgramMode::unsupported:
            std::cerr << SupportCommand::unsupportedText << '\n' << std::flush;
            return SupportCommand::unsupported;
        case ProgramMode::support:
            // run ends the process, so control does not leave this case.
            SupportCommand::run(arguments);
    }
    return SupportCommand::unsupported;
}

std::filesystem::path SupportCommand::defaultFilesRoot() {
    return PrivateFiles::userRoot();
}

std::shared_ptr<MacRuntime> SupportCommand::systemRuntime(const PrivateFiles& files) {
    return MacRuntime::forSystem(files);
}

std::optional<std::string> SupportCommand::bundleShortVersion() {
    return shortVersionOf(Bundle::main());
}

void SupportCommand::run(const std::vector<std::string>& arguments) {
    int status = unsupported;
    // Repeats programMode's test, so a call with other arguments prints the refusal and exits 2
    // without building a command.
    if (arguments.size() == 1 && isOneOf(arguments.front(), options)) {
        SupportCommand command;
        status = command.execute(arguments.front());
    } else {
        std::cerr << unsupportedText << '\n';
    }
    // _Exit skips static destructors and atexit handlers. Both C++ streams and every C stdio
    // stream are therefore flushed by hand, or buffered output would be lost.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // The lock goes with the process, as the system drops it at exit.
    std::_Exit(status);
}

// The default Environment uses the user's files root, the system runtime, the bundle version and
// standard output.
SupportCommand::SupportCommand() : SupportCommand(Environment()) {}

SupportCommand::SupportCommand(Environment environment) : environment_(std::move(environment)) {}

int SupportCommand::execute(std::string_view option) {
    try {
        const PrivateFiles files(environment_.filesRoot);
        runtime_ = environment_.makeRuntime(files);
        // The lock is made from runtime_->files rather than the local files, which ends with this
        // block. The two options outside lockingOptions run without it.
        if (isOneOf(option, lockingOptions)) {
            lock_ = std::make_unique<InstanceLock>(runtime_->files);
        }
        return perform(option, *runtime_);
    } catch (...) {
        return printError(std::current_exception());
    }
}

// Every successful option ends in printStatus, so all commands print the same status object;
// --connection-status does nothing else.
int SupportCommand::perform(std::string_view option, MacRuntime& runtime) {
    // A default-constructed stop_token has no stop state, so no call it is given can be asked to
    // stop.
    const std::stop_token never;
    if (option == "--restore-background") {
        // A false result prints the fixed requires_approval object instead of the status object
        // and exits 3.
        if (!runtime.restoreBackground(never)) {
            print(std::string(approvalText));
            return requiresApproval;
        }
    } else if (option == "--enable-software") {
        runtime.enableSoftwareConnection(never);
    } else if (option == "--disable-software") {
        runtime.system->disableSoftwareProxy(runtime.files);
    } else if (option == "--enable-menu") {
        // Also while the item awaits approval: the platform takes that as
        // done and leaves the approval to the user.
        if (runtime.system->registrationStatus(ServiceKind::mainApp, "") != ServiceStatus::enabled) {
            runtime.system->registerService(ServiceKind::mainApp, "");
        }
    } else if (option == "--check-connection") {
        // Checks run in this order: a missing credential fails first, then the user and ownership
        // checks, then the connection check on the stored bytes.
        const std::optional<Bytes> data = runtime.credentials.read(CredentialStore::activeAccount);
        if (!data) {
            throw UserFacingError("尚未配置连接。");
        }
        runtime.assertInstallingUser();
        runtime.verifyOwnership();
        runtime.checkConnection(*data, never);
    } else if (option != "--connection-status") {
        throw UserFacingError(std::string(unsupportedText));
    }
    return printStatus(runtime);
}

int SupportCommand::printStatus(MacRuntime& runtime) {
    const std::stop_token never;
    // One question after another, in the order the object is made: should
    // the connection port's check fail, nothing else is asked.
    try {
        const bool owned = runtime.system->verifiedListener(7890, MacRuntime::connectionTarget, listenerTimeout, never)
                               .has_value();
        // softwareOwnedListener and softwareSettingsApplied start as null. A check that throws
        // leaves its key null and adds the message under a separate error key.
        nlohmann::json status = {
            {"status", "observed"},
            {"background", static_cast<int>(runtime.system->daemonApprovalStatus())},
            {"ownedListener", owned},
            {"softwareOwnedListener", nullptr},
            {"softwareSettingsApplied", nullptr},
            {"applicationTraffic", "not_observed"},
            {"version", environment_.shortVersion().value_or("unknown")},
        };
        try {
            status["softwareOwnedListener"] =
                runtime.system->verifiedListener(7891, MacRuntime::connectionTarget, listenerTimeout, never)
                    .has_value();
        } catch (...) {
            status["softwareListenerError"] = userFacingMessage(std::current_exception());
        }
        try {
            status["softwareSettingsApplied"] = runtime.system->softwareProxyApplied(runtime.files);
        } catch (...) {
            status["softwareSettingsError"] = userFacingMessage(std::current_exception());
        }
        // Printed even when the optional checks failed: status 0, with their error keys present.
        print(writeJson(status, JsonStyle::compact));
        return succeeded;
    } catch (...) {
        return printError(std::current_exception());
    }
}

// Shared by execute and printStatus. The text comes from userFacingMessage, so an unrecognised
// exception still gets a sentence.
int SupportCommand::printError(const std::exception_ptr& error) {
    const nlohmann::json object = {{"status", "error"}, {"message", userFacingMessage(error)}};
    print(writeJson(object, JsonStyle::compact));
    return failed;
}

void SupportCommand::print(const std::string& line) {
    // A null output means std::cout. Each line is flushed so nothing is lost to the later _Exit.
    std::ostream& out = environment_.output ? *environment_.output : std::cout;
    out << line << '\n';
    out.flush();
}

}  // namespace talvo
