// The desktop app's process entry: the user interface, or one windowless
// support command chosen from the raw arguments before any Qt object exists.
#include "TalvoMac/SupportCommand/SupportCommand.hpp"
#include "TalvoMac/WindowModule.hpp"

int main(int argc, char** argv) {
    return talvo::programMain(argc, argv, talvo::WindowModule::run);
}
