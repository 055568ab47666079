#include "log/process_flags.h"

#include <csignal>

// Written by the SIGTERM handler while the listener may be anywhere in its
// loop, so it must be safe to set there and read afresh on every test.
static volatile sig_atomic_t stopRequested = 0;
static bool debugEnabled = false;

void requestStop()
{
    stopRequested = 1;
}

bool isStopRequested()
{
    return stopRequested != 0;
}

void enableDebug()
{
    debugEnabled = true;
}

bool isDebugEnabled()
{
    return debugEnabled;
}
