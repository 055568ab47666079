// The second half of start-up and the end of the daemon's life.
#pragma once

#include <string>

#include "startup/command_line.h"

// Opens the log, loads the template, installs the signal handlers, settles
// the port and forks. The start-up process exits 0 once the daemon process
// listens (1 if it cannot); the daemon process serves until SIGTERM.
[[noreturn]] void launchDaemon(int argc, const char* const* argv, const StartupValues& values);
