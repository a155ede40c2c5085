// TalvoAgent, the connection launcher: the service manager starts it as root
// for the daemon "com.talvo.ip.connection"; it becomes the installing user,
// checks what the desktop app committed and replaces itself by the proxy
// core. It reads no arguments and prints nothing; every refusal ends it with
// status 0.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "launcher/Launcher.hpp"

int main() {
    talvo::launcher::PosixLauncherSystem system;
    const auto outcome = talvo::launcher::prepareLaunch(system);
    const auto* execution = std::get_if<talvo::launcher::Execution>(&outcome);
    if (execution == nullptr) {
        return 0;
    }
    // Heap copies, as execv wants writable strings; environment, working
    // directory and open descriptors pass to the core unchanged.
    std::vector<std::string> arguments = execution->arguments;
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    ::execv(execution->program.c_str(), argv.data());
    return 0;
}
