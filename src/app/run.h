// The desktop program's one entry: builds the shell with the command surface,
// the URL opener and the window, and runs it until the window closes.
#pragma once

namespace vexa::deploy::app {

// Returns when the program's window is gone; ends the process with status 101
// when the shell cannot start.
void run();

}  // namespace vexa::deploy::app
