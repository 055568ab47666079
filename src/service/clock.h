// The connection process's clock.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

// Milliseconds on the monotonic clock. Asks the kernel directly: a new
// connection process would otherwise fault in the vDSO's pages for the few
// readings it takes.
inline long long nowMs()
{
    struct timespec now;
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}
