/* What the benchmark's load tools share: the clock they time with and how
 * they give up on a failed system call. */
#ifndef ZEZ_BENCH_TOOL_H
#define ZEZ_BENCH_TOOL_H

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Seconds on the monotonic clock. */
static inline double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static inline void die(const char* what)
{
    perror(what);
    exit(2);
}

#endif
