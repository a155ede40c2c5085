#pragma once

// The desktop app's user interface: the window, the tray menu and the event
// loop. The program entry calls it when no support option was given; it
// returns the exit status.
int runUserInterface(int argc, char** argv);
