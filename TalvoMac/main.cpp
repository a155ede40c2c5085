// The desktop app's process entry: the user interface, or one windowless
// support command chosen from the raw arguments before any Qt object exists.
#include <sys/prctl.h>

#include "TalvoMac/SupportCommand/SupportCommand.hpp"
#include "TalvoMac/WindowModule.hpp"

int main(int argc, char** argv) {
    // Before anything else runs: no other process of the same user may trace
    // the app, read or write its memory, or take its core. The routing
    // helper serves the app's code only; on the platform the hardened
    // runtime keeps such a process out of it, here this does.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return 1;
    }
    return talvo::programMain(argc, argv, talvo::WindowModule::run);
}
