#pragma once

#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoMac/base/PrivateFiles.hpp"
#include "TalvoMac/runtime/InstanceLock.hpp"
#include "TalvoMac/runtime/MacRuntime.hpp"

namespace talvo {

// The windowless life of the desktop app: one support command, run on the
// main thread as plain blocking code, one JSON object on standard output and
// a fixed exit status. It uses the window's runtime and single-instance lock,
// so a changing command and an open window never work on the private files
// at the same time.
class SupportCommand {
public:
    // In the order the process entry compares them.
    static constexpr std::array<std::string_view, 6> options = {
        "--connection-status", "--restore-background", "--check-connection",
        "--enable-software",   "--disable-software",   "--enable-menu"};
    // The options that take the instance lock.
    static constexpr std::array<std::string_view, 4> lockingOptions = {
        "--restore-background", "--enable-software", "--disable-software", "--enable-menu"};

    static constexpr std::string_view unsupportedText = "Unsupported support command.";
    static constexpr std::string_view approvalText = "{\"status\":\"requires_approval\"}";

    static constexpr int succeeded = 0;
    static constexpr int failed = 1;
    static constexpr int unsupported = 2;
    static constexpr int requiresApproval = 3;

    // What a command works with; the defaults are the running system's.
    struct Environment {
        std::filesystem::path filesRoot = defaultFilesRoot();
        // The runtime on the private files.
        std::function<std::shared_ptr<MacRuntime>(const PrivateFiles&)> makeRuntime = systemRuntime;
        // The bundle's "CFBundleShortVersionString" when it is a string.
        std::function<std::optional<std::string>()> shortVersion = bundleShortVersion;
        std::ostream* output = nullptr;  // standard output when null
    };

    // The window's private data root: "Library/Application Support/TalvoIP"
    // in the user's home directory.
    static std::filesystem::path defaultFilesRoot();
    static std::shared_ptr<MacRuntime> systemRuntime(const PrivateFiles& files);
    static std::optional<std::string> bundleShortVersion();

    // Runs the one option and ends the process with its exit status,
    // standard output flushed first.
    [[noreturn]] static void run(const std::vector<std::string>& arguments);

    SupportCommand();
    explicit SupportCommand(Environment environment);

    // Runs `option` (one of `options`) and prints its object; returns the
    // exit status. The runtime is made first, whatever the option; a changing
    // option then takes the instance lock, held until this object goes.
    int execute(std::string_view option);

    // Gathers and prints the status object; 0, or 1 with the error object
    // when port 7890 cannot be checked.
    int printStatus(MacRuntime& runtime);
    // Prints the error object of `error`; 1.
    int printError(const std::exception_ptr& error);

private:
    int perform(std::string_view option, MacRuntime& runtime);
    void print(const std::string& line);

    const Environment environment_;
    std::shared_ptr<MacRuntime> runtime_;
    std::unique_ptr<InstanceLock> lock_;
};

// The process entry: which life the arguments after the program name ask for.
enum class ProgramMode { userInterface, support, unsupported };
ProgramMode programMode(const std::vector<std::string>& arguments);

// Decides the mode from the raw arguments (the program name first) before
// any Qt object exists. Support mode never returns; bad support arguments
// print the refusal to standard error and return 2 with nothing else done;
// otherwise `userInterface` runs with the untouched arguments and its status
// is returned.
int programMain(int argc, char** argv, const std::function<int(int, char**)>& userInterface);

}  // namespace talvo
