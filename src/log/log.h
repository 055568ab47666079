// The daemon's log: one plain text file, one message per line, no prefixes.
#pragma once

#include <cstdio>

// Writes text and a line feed to the log stream and flushes it at once, so
// that the line is in the file before the caller forks. A null stream means
// "no log"; write errors are ignored.
void writeLogLine(FILE* log, const char* text);

// Opens (creating if need be) the log file for appending: every process that
// inherits the stream writes at the end of the file, so lines never overwrite
// each other and a copy-and-truncate rotation leaves no hole. It is not
// emptied here: a start that fails must leave a running daemon's lines be.
// Null on failure.
FILE* openLogFile(const char* path);

// Empties the log file, once a start has succeeded.
void emptyLogFile(FILE* log);
