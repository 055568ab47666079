// A notification query that waits for a notification to come.
#pragma once

#include <sys/types.h>

#include <cstdio>

#include "service/notification.h"

// How often a wait looks for the notification by itself, whatever the watch
// says: a notification written by another host onto a shared profiles
// directory, or into a user directory made after the wait began, is found
// within this long.
constexpr long long kLookIntervalMs = 1000;

enum class WaitEnd { Found, TimeUp, DaemonGone, ClientGone };  // DaemonGone: or stopping

struct WaitOutcome {
    WaitEnd end;
    Notification note;  // what the last look found; nothing when the client went
};

// Looks for the notification at path (claiming it exactly as a plain poll
// would) until one is taken, the monotonic clock (nowMs) reaches untilMs, the
// daemon process has gone or announced its stop, or the client on sock
// closes or resets its connection. Looks when the notification's directory
// (or the nearest one on the way while it does not exist) changes, and every
// kLookIntervalMs besides. A client that goes away is never handed a
// notification: nothing is taken after it is seen.
WaitOutcome awaitNotification(int sock, FILE* log, const char* path, long long untilMs, pid_t daemon);
