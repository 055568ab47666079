/* What the benchmark's load tools share: the clock they time with, how they
 * give up on a failed system call, how they read a file of expected bytes,
 * how they get the descriptors they need and how they rank their timings. */
#ifndef ZEZ_BENCH_TOOL_H
#define ZEZ_BENCH_TOOL_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

/* Seconds on the monotonic clock, which every process on the machine shares:
 * the tools' records can be set against each other. */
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

/* The whole file, in memory of its own. */
static inline char* readfile(const char* path, size_t* len)
{
    FILE* f = fopen(path, "rb");
    if (f == NULL)
        die(path);
    size_t cap = 4096, n = 0;
    char* data = malloc(cap);
    size_t got;
    while (data != NULL && (got = fread(data + n, 1, cap - n, f)) > 0) {
        n += got;
        if (n == cap)
            data = realloc(data, cap *= 2);
    }
    if (data == NULL)
        die("malloc");
    fclose(f);
    *len = n;
    return data;
}

/* Raises the soft limit on open files to want, and the hard one with it
 * where that is allowed (root); returns the soft limit then in force. */
static inline rlim_t raise_files(rlim_t want)
{
    struct rlimit files;
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < want) {
        struct rlimit more = {want, want};
        if (setrlimit(RLIMIT_NOFILE, &more) == 0)
            return want;
    }
    files.rlim_cur = files.rlim_max == RLIM_INFINITY || files.rlim_max > want ? want : files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0)
        die("setrlimit");
    return files.rlim_cur;
}

static inline int cmpdouble(const void* x, const void* y)
{
    double a = *(const double*)x, b = *(const double*)y;
    return a < b ? -1 : a > b;
}

static inline void sort_doubles(double* values, long n)
{
    qsort(values, (size_t)n, sizeof *values, cmpdouble);
}

/* The value at fraction p (0 to 1) of n sorted values, by the nearest rank;
 * 0 when there are none. */
static inline double quantile(const double* sorted, long n, double p)
{
    return n > 0 ? sorted[(long)(p * (double)(n - 1) + 0.5)] : 0;
}

/* The CPU time of every process in a cgroup v2 group, in microseconds; -1
 * without a group. */
static inline long cgroup_usage_usec(const char* group)
{
    if (group == NULL)
        return -1;
    char file[4096];
    snprintf(file, sizeof file, "%s/cpu.stat", group);
    FILE* f = fopen(file, "r");
    if (f == NULL)
        die(file);
    long v = -1;
    char key[64];
    long value;
    while (fscanf(f, "%63s %ld", key, &value) == 2)
        if (strcmp(key, "usage_usec") == 0)
            v = value;
    fclose(f);
    return v;
}

#endif
