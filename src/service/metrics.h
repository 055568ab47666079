// What the daemon has done, for Prometheus: counters in the memory its
// processes share, each bumped with one atomic increment where it happens.
#pragma once

#include <sys/types.h>

#include <cstddef>

enum class Metric {
    SelfTestRequests,
    TemplateRequests,
    NotificationRequests,
    StopRequests,
    MetricsRequests,
    UnknownRequests,
    Delivered,       // acknowledged whole by the client
    PutBack,         // the client went before it had it
    Replaced,        // put back, but a newer one was there: dropped
    SetAside,        // cannot be delivered (unreadable, too large), once a file
    WaitsStarted,
    WaitsEndedByCall,
    WaitsEndedByTime,
    WaitsEndedByClient,
    WaitsEndedByStop,
    WaitsRefused,    // a cap was reached: answered at once
    AcceptsFailed,
    ForksFailed,
    ClientsSilent,      // sent no request in time
    ClientsNotReading,  // took nothing of their answer in time
    Count
};

// Adds one; nothing without the shared memory. Async-signal-safe.
void countMetric(Metric metric);

// Once, in the daemon, before its first fork.
void markStartTime();

// A notification handed over, modifiedNs (its file's modification time, on
// the real-time clock) being when it was written: how long it lay.
void observeNotificationAge(long long modifiedNs);

// The metrics in Prometheus's text format, written into buffer (NUL-ended);
// its length, or 0 when it does not fit. daemon is the daemon's pid, whose
// connection processes are counted.
size_t renderMetrics(char* buffer, size_t size, pid_t daemon);
