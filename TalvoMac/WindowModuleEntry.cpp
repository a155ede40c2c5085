// The window module's one exported function, which the program's
// user-interface branch looks up by name.
#include "TalvoMac/ui/UserInterface.hpp"

extern "C" __attribute__((visibility("default"))) int talvoRunUserInterface(int argc, char** argv) {
    return runUserInterface(argc, argv);
}
