// /usr/bin/profiles stand-in: "profiles status -type enrollment" prints the
// two enrollment lines from the sandbox's setting ("dep=No", "mdm=No" lines;
// Yes or No each). Nothing else is supported.
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "standins/support/Settings.hpp"

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args != std::vector<std::string_view>{"status", "-type", "enrollment"}) {
        std::fprintf(stderr, "profiles: only \"status -type enrollment\" is supported here\n");
        return 1;
    }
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
