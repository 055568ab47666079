// A notification query that waits for a notification to come.
#pragma once

#include <sys/types.h>

#include "service/notification.h"

// How often a wait looks for the notification by itself, whatever the watch
// says: a notification written by another host onto a shared profiles
// directory, or into a user directory made after the wait began, is found
// within this long.
constexpr long long kLookIntervalMs = 1000;

enum class WaitEnd { Found, TimeUp, DaemonGone, ClientGone };

struct WaitOutcome {
    WaitEnd end;
    Notification note;  // what the last look found; nothing when the client went
};

// Looks for the notification at path (as takeNotification does, so a waiter
// claims it exactly as a plain poll would) until one is taken, the monotonic
// clock (nowMs) reaches untilMs, the daemon process has gone, or the client
// on sock closes or resets its connection. Looks when the notification's
// directory changes and every kLookIntervalMs besides. A client that goes
// away is never handed a notification: nothing is taken after it is seen.
WaitOutcome awaitNotification(int sock, const char* path, long long untilMs, pid_t daemon);
