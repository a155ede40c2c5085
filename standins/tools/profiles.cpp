// /usr/bin/profiles stand-in.
//   profiles status -type enrollment     the two enrollment lines from the
//                                        sandbox's setting ("dep=No", "mdm=No"
//                                        lines; Yes or No each)
//   profiles install -path FILE          (root) stands in for the user
//                                        approving a configuration profile:
//                                        its managed browser preferences become
//                                        the console user's forced values
//   profiles remove -identifier ID       (root) takes an installed profile's
//                                        values out again
// The system itself never installs or removes a profile; tests do, in the
// user's place.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AppPreferences.hpp"
#include "platform/SharedFile.hpp"
#include "platform/SystemPaths.hpp"
#include "standins/support/ManagedProfiles.hpp"
#include "standins/support/Settings.hpp"

namespace {

int enrollment() {
    talvo::standin::Settings settings;
    auto text = settings.read(talvo::standin::Settings::enrollmentName);
    if (!text) {
        std::fprintf(stderr, "profiles: the enrollment state is unavailable\n");
        return 1;
    }
    std::string dep, mdm;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "dep=Yes" || line == "dep=No")
            dep = line.substr(4);
        if (line == "mdm=Yes" || line == "mdm=No")
            mdm = line.substr(4);
    }
    if (dep.empty() || mdm.empty()) {
        std::fprintf(stderr, "profiles: the enrollment state is unreadable\n");
        return 1;
    }
    std::printf("Enrolled via DEP: %s\nMDM enrollment: %s\n", dep.c_str(), mdm.c_str());
    return 0;
}

// The console user's managed profiles.
talvo::standin::ManagedProfiles consoleUserProfiles() {
    const uid_t user = talvo::standin::Settings().consoleUser();
    const passwd* entry = user != 0 ? ::getpwuid(user) : nullptr;
    if (entry == nullptr) {
        throw std::runtime_error("there is no console user");
    }
    return talvo::standin::ManagedProfiles(talvo::FileAppPreferences::managedDirectoryOf(entry->pw_name),
                                           talvo::standin::installedProfilesDirectory());
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args == std::vector<std::string_view>{"status", "-type", "enrollment"}) {
        return enrollment();
    }
    const bool install = args.size() == 3 && args[0] == "install" && args[1] == "-path";
    const bool remove = args.size() == 3 && args[0] == "remove" && args[1] == "-identifier";
    if (!install && !remove) {
        std::fprintf(stderr,
                     "profiles: only \"status -type enrollment\", \"install -path F\" and "
                     "\"remove -identifier I\" are supported here\n");
        return 1;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "profiles: installing or removing a profile needs an administrator\n");
        return 1;
    }
    try {
        auto profiles = consoleUserProfiles();
        if (install) {
            const auto bytes = talvo::readSharedFile(std::string(args[2]));
            if (!bytes) {
                throw std::runtime_error("no file at " + std::string(args[2]));
            }
            profiles.install(*bytes);
        } else {
            profiles.remove(args[2]);
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "profiles: %s\n", error.what());
        return 1;
    }
}
