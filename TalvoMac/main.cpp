// The desktop app's process entry: the user interface, or one windowless
// support command chosen from the raw arguments before any Qt object exists.
#include <cstdio>

#include "TalvoMac/SupportCommand/SupportCommand.hpp"

namespace {

int userInterface(int, char**) {
    std::fputs("The window of Talvo IP is not built yet.\n", stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    return talvo::programMain(argc, argv, userInterface);
}
