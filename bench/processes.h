/* The daemon's processes, followed from sample to sample: which are alive at
 * each one (those of the daemon's cgroup, or the daemon and its children
 * found in /proc), and each process's life, from the first sample that saw
 * it to the last. A waiting query's process lives for seconds, a plain
 * poll's for milliseconds: the lives tell the processes the daemon holds
 * from those passing through, as the daemon itself would. A pid that is
 * missing from a sample and seen again later is another process. */
#ifndef ZEZ_BENCH_PROCESSES_H
#define ZEZ_BENCH_PROCESSES_H

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "tool.h"

struct life {
    int pid;
    double first, last;
};

struct alive {
    int pid;
    long life; /* its index in lives */
};

static struct {
    struct alive *now, *was; /* this sample's processes and the last one's, by pid */
    long nnow, nwas, cap;
    struct life* lives;
    long nlives, livescap;
} census;

static void census_add(int pid)
{
    if (census.nnow == census.cap) {
        census.cap = census.cap ? census.cap * 2 : 8192;
        census.now = realloc(census.now, (size_t)census.cap * sizeof *census.now);
        census.was = realloc(census.was, (size_t)census.cap * sizeof *census.was);
        if (census.now == NULL || census.was == NULL)
            die("realloc");
    }
    census.now[census.nnow++].pid = pid;
}

static void census_of_group(const char* group)
{
    char file[4096];
    snprintf(file, sizeof file, "%s/cgroup.procs", group);
    FILE* f = fopen(file, "r");
    if (f == NULL)
        die(file);
    int pid;
    while (fscanf(f, "%d", &pid) == 1)
        census_add(pid);
    fclose(f);
}

/* The daemon and its live children: a process's parent is the field after
 * its state, which follows the last ')' of /proc/PID/stat. */
static void census_of_family(pid_t daemon)
{
    DIR* proc = opendir("/proc");
    if (proc == NULL)
        die("/proc");
    struct dirent* entry;
    while ((entry = readdir(proc)) != NULL) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        char file[300], text[512];
        snprintf(file, sizeof file, "/proc/%s/stat", entry->d_name);
        int fd = open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue; /* ended meanwhile */
        ssize_t got = read(fd, text, sizeof text - 1);
        close(fd);
        if (got <= 0)
            continue;
        text[got] = 0;
        char* paren = strrchr(text, ')');
        char state;
        int parent, pid = atoi(entry->d_name);
        if (paren != NULL && sscanf(paren + 1, " %c %d", &state, &parent) == 2 && state != 'Z' &&
            (pid == daemon || parent == daemon))
            census_add(pid);
    }
    closedir(proc);
}

static int by_pid(const void* x, const void* y)
{
    const struct alive *a = x, *b = y;
    return (a->pid > b->pid) - (a->pid < b->pid);
}

static long census_life(int pid, double t)
{
    if (census.nlives == census.livescap) {
        census.livescap = census.livescap ? census.livescap * 2 : 16384;
        census.lives = realloc(census.lives, (size_t)census.livescap * sizeof *census.lives);
        if (census.lives == NULL)
            die("realloc");
    }
    census.lives[census.nlives] = (struct life){pid, t, t};
    return census.nlives++;
}

/* Takes a sample at t, from the cgroup when one is given, else from /proc;
 * returns how many processes are alive. */
static long census_take(const char* group, pid_t daemon, double t)
{
    census.nnow = 0;
    if (group != NULL)
        census_of_group(group);
    else
        census_of_family(daemon);
    qsort(census.now, (size_t)census.nnow, sizeof *census.now, by_pid);
    long j = 0;
    for (long i = 0; i < census.nnow; i++) {
        struct alive* a = &census.now[i];
        while (j < census.nwas && census.was[j].pid < a->pid)
            j++;
        if (j < census.nwas && census.was[j].pid == a->pid) {
            a->life = census.was[j].life;
            census.lives[a->life].last = t;
        } else {
            a->life = census_life(a->pid, t);
        }
    }
    struct alive* swap = census.was;
    census.was = census.now;
    census.now = swap;
    census.nwas = census.nnow;
    return census.nwas;
}

static void census_write(FILE* f)
{
    fputs("pid\tfirst\tlast\n", f);
    for (long i = 0; i < census.nlives; i++)
        fprintf(f, "%d\t%.6f\t%.6f\n", census.lives[i].pid, census.lives[i].first, census.lives[i].last);
}

#endif
