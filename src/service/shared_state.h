// What the daemon and its connection processes share: memory the daemon maps
// before its first fork, read and written with lock-free atomics only, so
// that a process killed at any point leaves nothing locked.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// How many waiting queries may be held at once, for one user id and in all.
struct WaitCaps {
    int perUser;
    int inTotal;
};

// The defaults: 8 per user id (an agent's tabs); in total 4,096, or half of
// what the process limit and the cgroup's pids.max leave, whichever is lower.
WaitCaps defaultWaitCaps();

// Maps the shared memory for caps.inTotal waiting places. False when it
// cannot be had; the daemon then runs without waits (every wait is a
// plain poll) rather than without bounds.
bool openSharedState(WaitCaps caps);

// Takes a waiting place for userId, for this process. False when a cap is
// reached, counting only live holders: a waiter killed outright loses its
// place to whoever next finds a cap reached. Without the shared memory (a
// test that calls handleRequest itself) every wait gets a place.
bool takeWaitPlace(const char* userId);
// Gives back the place this process holds, if any. Async-signal-safe.
void releaseWaitPlace();

// In the daemon, once it stops accepting: every waiting query is told to
// answer now, as things stand, so that no connection process outlives the
// daemon. Waiters learn it from SIGIO, which the daemon and the connection
// processes otherwise ignore.
void announceStop();
bool isStopAnnounced();

// The metrics' counters: kSharedMetrics of them, zero at the start; null
// without the shared memory.
constexpr size_t kSharedMetrics = 64;
std::atomic<uint64_t>* sharedMetrics();

// How many waiting places are held by live processes now.
int waitsInProgress();

// True the first time any process of the daemon reports the file with these
// identifiers as undeliverable, so that a file that fails on every poll is
// logged once, not once a poll. Always true without the shared memory.
bool firstReportOf(dev_t dev, ino_t ino, long long modifiedNs, off_t size);
