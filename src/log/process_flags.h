// Process-wide flags: the stop request (set from a signal handler) and the
// debug request (set once at start-up). A fork gives each child its own copy.
#pragma once

void requestStop();
bool isStopRequested();
void enableDebug();
bool isDebugEnabled();
