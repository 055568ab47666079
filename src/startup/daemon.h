// The second half of start-up and the end of the daemon's life.
#pragma once

#include <string>

#include "startup/command_line.h"

// The log directory with "zez_iredid.log" appended, with one '/' between.
std::string logFilePath(const std::string& logDir);

// Loads the template file whole into a zero-filled buffer one byte larger
// than the file, to be released with free(). On failure returns null and
// points failure at the message to report.
char* loadTemplate(const char* path, const char** failure);

// Opens the log, loads the template, installs the signal handlers, settles
// the port and forks. The start-up process exits 0 once the daemon process
// listens (1 if it cannot); the daemon process serves until SIGTERM.
[[noreturn]] void launchDaemon(int argc, const char* const* argv, const StartupValues& values);
