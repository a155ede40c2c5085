#pragma once

#include <string_view>

namespace talvo {

// The window, its menu and everything Qt Widgets brings live in a module of
// the bundle that only the user-interface branch loads, so a support command
// starts without mapping the window's libraries.
struct WindowModule {
    // Where the module lies in the bundle around the running program.
    static constexpr std::string_view bundlePath = "Contents/Frameworks/TalvoIPWindow.so";
    // Its one exported function, `int(int argc, char** argv)`: the user
    // interface's run, returning the exit status.
    static constexpr const char* entry = "talvoRunUserInterface";

    // Loads the module from the running bundle and runs the user interface;
    // a module that is missing or cannot be loaded is said on standard error
    // and ends the program with status 1.
    static int run(int argc, char** argv);
};

}  // namespace talvo
