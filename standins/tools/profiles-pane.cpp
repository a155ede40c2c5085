// Stands in for what the Profiles pane of System Settings lets the person
// at the screen do with Talvo IP's browser profiles (root, in the sandbox;
// scripts/profiles runs it from the host while scripts/run goes on):
//   talvo-profiles-pane                  lists the installed Talvo IP
//                                        profiles, and the one the app
//                                        handed over that is not installed,
//                                        by their numbers as the app's window
//                                        shows them ("本次配置编号", upper case)
//   talvo-profiles-pane remove NUMBER    removes the installed Talvo IP
//                                        profile of that number (upper or
//                                        lower case) with `profiles remove`
// Only Talvo IP's profiles: the identifier removed is always built from a
// number, never taken as given.
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/Text.hpp"
#include "core/Uuid.hpp"
#include "platform/PropertyList.hpp"
#include "platform/SystemPaths.hpp"
#include "standins/support/ManagedProfiles.hpp"
#include "standins/support/Settings.hpp"

namespace {

namespace fs = std::filesystem;
using talvo::standin::talvoProfilePrefix;

// A number is the 8-4-4-4-12 form of a UUID, in either case.
bool isProfileNumber(std::string_view text) {
    return talvo::Uuid::parse(text).has_value();
}

// The number of a Talvo IP profile's identifier as the window shows it.
std::optional<std::string> numberOf(std::string_view identifier) {
    if (!identifier.starts_with(talvoProfilePrefix)) {
        return std::nullopt;
    }
    const std::string_view number = identifier.substr(talvoProfilePrefix.size());
    if (!isProfileNumber(number) || number != talvo::asciiLowercase(number)) {
        return std::nullopt;
    }
    return talvo::asciiUppercase(number);
}

std::string identifierOf(std::string_view number) {
    return std::string(talvoProfilePrefix) + talvo::asciiLowercase(number);
}

fs::path installedFile(const std::string& identifier) {
    return talvo::standin::installedProfilesDirectory() / (identifier + ".mobileconfig");
}

std::set<std::string> installedNumbers() {
    std::set<std::string> numbers;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(talvo::standin::installedProfilesDirectory(), error)) {
        const fs::path name = entry.path().filename();
        if (name.extension() == ".mobileconfig") {
            if (const auto number = numberOf(name.stem().string())) {
                numbers.insert(*number);
            }
        }
    }
    return numbers;
}

// The number of the profile the app left for System Settings in the
// console user's private data directory, when there is one.
std::optional<std::string> handedNumber() {
    const uid_t user = talvo::standin::Settings().consoleUser();
    const passwd* entry = user != 0 ? ::getpwuid(user) : nullptr;
    if (entry == nullptr) {
        return std::nullopt;
    }
    const std::optional<std::string> bytes = talvo::standin::readHandedProfile(entry->pw_dir, user);
    if (!bytes) {
        return std::nullopt;
    }
    try {
        const talvo::PropertyList profile = talvo::PropertyList::parse(talvo::viewOf(*bytes));
        const talvo::PropertyList* identifier = profile.find("PayloadIdentifier");
        return identifier && identifier->string() ? numberOf(*identifier->string()) : std::nullopt;
    } catch (const talvo::PropertyListError&) {
        return std::nullopt;
    }
}

int list() {
    const std::set<std::string> installed = installedNumbers();
    std::optional<std::string> waiting = handedNumber();
    if (waiting && installed.contains(*waiting)) {
        waiting.reset();
    }
    if (installed.empty() && !waiting) {
        std::printf("No Talvo IP browser profile is installed or waiting to be installed.\n");
        return 0;
    }
    std::printf("Talvo IP browser profiles:\n");
    for (const std::string& number : installed) {
        std::printf("  installed                %s\n", number.c_str());
    }
    if (waiting) {
        std::printf("  waiting to be installed  %s\n", waiting->c_str());
    }
    return 0;
}

int remove(std::string_view number) {
    if (!isProfileNumber(number)) {
        std::fprintf(stderr,
                     "\"%.*s\" is no profile number: give the number the app's window shows after "
                     "\"本次配置编号：\", such as 1B4E28BA-2FA1-41D2-883F-0016D3CCA427. Nothing was removed.\n",
                     int(number.size()), number.data());
        return 2;
    }
    const std::string shown = talvo::asciiUppercase(number);
    const std::string identifier = identifierOf(number);
    std::error_code error;
    if (!fs::exists(installedFile(identifier), error)) {
        std::fprintf(stderr, "No Talvo IP browser profile numbered %s is installed. Nothing was removed.\n",
                     shown.c_str());
        return 1;
    }
    const std::string tool(talvo::paths::profiles);
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        const char* arguments[] = {tool.c_str(), "remove", "-identifier", identifier.c_str(), nullptr};
        ::execv(tool.c_str(), const_cast<char* const*>(arguments));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "The Talvo IP browser profile numbered %s could not be removed.\n", shown.c_str());
        return 1;
    }
    std::printf("Removed the Talvo IP browser profile numbered %s.\n", shown.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (!args.empty() && !(args.size() == 2 && args[0] == "remove")) {
        std::fprintf(stderr, "usage: talvo-profiles-pane [remove NUMBER]\n");
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "The Profiles pane's stand-in runs as root.\n");
        return 1;
    }
    return args.empty() ? list() : remove(args[1]);
}
