/*
 * flood: one client opening many waiting notification queries at once, each
 * for a user id of its own, and holding them open; the daemon's processes
 * counted all along.
 *
 * Timeline: for B seconds the daemon's processes are only counted; the most
 * seen is the idle count (the daemon and whatever else polls it meanwhile).
 * Then N queries (wait=W, user ids U..U+N-1) are opened as fast as the
 * kernel takes them, each sending its request as soon as it has connected,
 * and for H seconds whatever answers come are read: a query the daemon does
 * not hold is answered at once, "0", and closed at once, as a page would.
 * Then every connection still open is closed, and the processes are counted
 * until they are back to the idle count, for at most L seconds.
 *
 * A query still open at the close was held by the daemon if its request had
 * been acknowledged. One whose request had not been is still being resent:
 * the daemon's listen queue was full when it came (the kernel then drops the
 * handshake's last step, which the client has taken for done), and it comes
 * back in waves over the hold, as the resends fall due.
 *
 * The processes counted are those of the daemon's cgroup (-g DIR: its
 * cgroup.procs, every 0.1 s; and the CPU time they take over the flood, from
 * its cpu.stat) or the daemon and its children (-P PID: read
 * from /proc, every 0.5 s, as that costs a read per process on the host).
 *
 * Prints one JSON object. With -o PREFIX it writes PREFIX-samples.tsv (each
 * count and when), PREFIX-processes.tsv (each process's life, see
 * processes.h) and PREFIX-queries.tsv (each query: when its connect
 * began, when it ended if it did before the close, how: zero, a failure,
 * or at the close held, resent or connecting), on the monotonic
 * clock, which the other load tools share. Exits 1 when an answer was not
 * the daemon's "0" byte for byte, 2 when the tool could not run. Loopback
 * only; the run ends by itself.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "connection.h"
#include "processes.h"
#include "tool.h"

/* The kinds of failure it counts, in the order it prints them. */
static const int kinds[] = {E_REFUSED, E_RESET, E_EMPTY, E_SHORT, E_WRONG, E_OTHER};

enum state { CONNECTING, READING, ENDED };

/* The "0" answer is a short head and one byte: room for it and a little
 * more, so that a longer answer is seen to be longer. */
#define ANSWER_MAX 256

struct query {
    int fd;
    enum state state;
    double started, ended;
    const char* outcome;
    size_t len;
    char buf[ANSWER_MAX];
};

static struct {
    int port;
    long count, firstuser;
    int wait;
    double before, hold, release;
    const char* cgroup;
    pid_t daemon;
    const char* zerofile;
    const char* prefix;
} opt;

static char* zero;
static size_t zerolen;
static long errors[E_KINDS], answered;

static void usage(void)
{
    fprintf(stderr, "usage: flood -p PORT -n QUERIES -A ZERO_ANSWER_FILE (-g CGROUP_DIR | -P DAEMON_PID)\n"
                    "             [-u FIRST_USER] [-W WAIT] [-B BEFORE_S] [-H HOLD_S] [-L RELEASE_LIMIT_S]\n"
                    "             [-o PREFIX]\n");
    exit(2);
}

static void end(int ep, struct query* q, int kind)
{
    epoll_ctl(ep, EPOLL_CTL_DEL, q->fd, NULL);
    close(q->fd);
    q->fd = -1;
    q->state = ENDED;
    q->ended = now();
    if (kind >= 0) {
        errors[kind]++;
        q->outcome = errname[kind];
    } else {
        answered++;
        q->outcome = "zero";
    }
}

static void open_query(int ep, struct query* q, const struct sockaddr_in* to)
{
    q->started = now();
    q->state = CONNECTING;
    int failed;
    q->fd = connect_watched(ep, to, q, &failed);
    if (failed >= 0)
        end(ep, q, failed);
}

static void send_query(int ep, struct query* q, long user)
{
    int kind = connect_outcome(q->fd);
    if (kind < 0) {
        char req[256];
        int n = poll_request(req, sizeof req, user, opt.wait, 1);
        kind = send_request(ep, q->fd, q, req, (size_t)n);
    }
    if (kind >= 0)
        end(ep, q, kind);
    else
        q->state = READING;
}

/* The request sent has been acknowledged: the connection reached the daemon. */
static int acknowledged(int fd)
{
    struct tcp_info info;
    socklen_t len = sizeof info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_unacked == 0;
}

/* Reads what there is; at the end of the answer, judges it byte for byte. */
static void receive(int ep, struct query* q)
{
    enum reading r = read_answer(q->fd, q->buf, &q->len, sizeof q->buf);
    if (r == READ_LATER)
        return;
    if (r == READ_FULL)
        end(ep, q, E_WRONG);
    else if (r == READ_FAILED)
        end(ep, q, failure_kind(errno));
    else if (q->len == zerolen && memcmp(q->buf, zero, zerolen) == 0)
        end(ep, q, -1);
    else if (q->len == 0)
        end(ep, q, E_EMPTY);
    else
        end(ep, q, q->len < zerolen && memcmp(q->buf, zero, q->len) == 0 ? E_SHORT : E_WRONG);
}

static void parse(int argc, char** argv)
{
    opt.firstuser = 100001;
    opt.wait = 50;
    opt.before = 10;
    opt.hold = 30;
    opt.release = 75;
    int c;
    while ((c = getopt(argc, argv, "p:n:u:W:B:H:L:g:P:A:o:")) != -1) {
        switch (c) {
        case 'p': opt.port = atoi(optarg); break;
        case 'n': opt.count = atol(optarg); break;
        case 'u': opt.firstuser = atol(optarg); break;
        case 'W': opt.wait = atoi(optarg); break;
        case 'B': opt.before = atof(optarg); break;
        case 'H': opt.hold = atof(optarg); break;
        case 'L': opt.release = atof(optarg); break;
        case 'g': opt.cgroup = optarg; break;
        case 'P': opt.daemon = atoi(optarg); break;
        case 'A': opt.zerofile = optarg; break;
        case 'o': opt.prefix = optarg; break;
        default: usage();
        }
    }
    /* Bounded whatever is asked: 20,000 queries, two minutes a phase. */
    if (opt.port <= 0 || opt.count < 1 || opt.count > 20000 || opt.firstuser < 1 || opt.wait < 1 ||
        opt.zerofile == NULL || (opt.cgroup == NULL) == (opt.daemon <= 0) || opt.before < 0.5 ||
        opt.before > 120 || opt.hold <= 0 || opt.hold > 120 || opt.release <= 0 || opt.release > 120)
        usage();
}

static FILE* output(const char* suffix, const char* header)
{
    if (opt.prefix == NULL)
        return NULL;
    char file[4096];
    snprintf(file, sizeof file, "%s-%s", opt.prefix, suffix);
    FILE* f = fopen(file, "w");
    if (f == NULL)
        die(file);
    fputs(header, f);
    return f;
}

/* What the run has seen, for the summary. */
static struct {
    double began, opened, closed, released, peakat;
    long idle, peak, held, resent, connecting;
    long cpuatflood, cpuatclose;
} seen;

/* One count of the daemon's processes; true once they are back to the idle
 * count after the close. */
static int sample(FILE* samples, double t)
{
    long p = census_take(opt.cgroup, opt.daemon, t);
    if (samples != NULL)
        fprintf(samples, "%.6f\t%ld\n", t, p);
    if (seen.opened == 0 && p > seen.idle)
        seen.idle = p;
    if (p > seen.peak)
        seen.peak = p, seen.peakat = t;
    if (seen.closed > 0 && p <= seen.idle)
        seen.released = t;
    return seen.released > 0;
}

static void open_all(int ep, struct query* queries, double t)
{
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)opt.port)};
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    seen.began = t;
    seen.cpuatflood = cgroup_usage_usec(opt.cgroup);
    for (long i = 0; i < opt.count; i++)
        open_query(ep, &queries[i], &to);
    seen.opened = now();
    fprintf(stderr, "flood: %ld queries opened in %.3f s\n", opt.count, seen.opened - t);
}

static void close_all(struct query* queries)
{
    for (long i = 0; i < opt.count; i++) {
        struct query* q = &queries[i];
        if (q->state == ENDED)
            continue;
        if (q->state == READING && acknowledged(q->fd))
            seen.held++, q->outcome = "held";
        else if (q->state == READING)
            seen.resent++, q->outcome = "resent";
        else
            seen.connecting++, q->outcome = "connecting";
        close(q->fd);
        q->fd = -1;
    }
    seen.closed = now();
    seen.cpuatclose = cgroup_usage_usec(opt.cgroup);
    fprintf(stderr, "flood: closed %ld held, %ld being resent, %ld still connecting\n", seen.held, seen.resent,
            seen.connecting);
}

static void summarize(const struct query* queries, double every)
{
    FILE* log = output("queries.tsv", "user\tstarted\tended\toutcome\n");
    for (long i = 0; log != NULL && i < opt.count; i++) {
        const struct query* q = &queries[i];
        fprintf(log, "%ld\t%.6f\t%.6f\t%s\n", opt.firstuser + i, q->started, q->state == ENDED ? q->ended : -1.0,
                q->outcome);
    }
    if (log != NULL && fclose(log) != 0)
        die("queries");
    FILE* lives = output("processes.tsv", "");
    if (lives != NULL) {
        census_write(lives);
        if (fclose(lives) != 0)
            die("processes");
    }
    long failed = 0;
    for (int k = 0; k < E_KINDS; k++)
        failed += errors[k];
    printf("{\"queries\": %ld, \"first_user\": %ld, \"wait_s\": %d, \"opening_s\": %.3f, \"answered_at_once\": %ld, "
           "\"held_at_close\": %ld, \"resent_at_close\": %ld, \"connecting_at_close\": %ld, \"failed\": %ld, ",
           opt.count, opt.firstuser, opt.wait, seen.opened - seen.began, answered, seen.held, seen.resent,
           seen.connecting, failed);
    for (size_t k = 0; k < sizeof kinds / sizeof *kinds; k++)
        printf("\"%s\": %ld, ", errname[kinds[k]], errors[kinds[k]]);
    printf("\"idle_processes\": %ld, \"processes_max\": %ld, \"processes_max_after_s\": %.2f, "
           "\"released_s\": %.2f, \"flood_started\": %.6f, \"flood_closed\": %.6f, \"sampled_every_s\": %.1f, "
           "\"daemon_cpu_s\": %.3f}\n",
           seen.idle, seen.peak, seen.peakat - seen.began, seen.released > 0 ? seen.released - seen.closed : -1.0,
           seen.began, seen.closed, every,
           seen.cpuatflood >= 0 ? (seen.cpuatclose - seen.cpuatflood) / 1e6 : -1.0);
}

int main(int argc, char** argv)
{
    parse(argc, argv);
    zero = readfile(opt.zerofile, &zerolen);
    rlim_t files = raise_files((rlim_t)opt.count + 64);
    if (files < (rlim_t)opt.count + 16) {
        fprintf(stderr, "flood: the descriptor limit (%lu) is too low for %ld queries\n", (unsigned long)files,
                opt.count);
        return 2;
    }
    struct query* queries = calloc((size_t)opt.count, sizeof *queries);
    if (queries == NULL)
        die("calloc");
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        die("epoll_create1");
    FILE* samples = output("samples.tsv", "t\tprocesses\n");
    double every = opt.cgroup != NULL ? 0.1 : 0.5;
    double t0 = now(), floodat = t0 + opt.before, closeat = floodat + opt.hold, giveup = closeat + opt.release;
    struct epoll_event events[256];
    for (double next = t0;;) {
        double t = now();
        if (t >= next) {
            if (sample(samples, t))
                break;
            next = next + every > t ? next + every : t + every;
        }
        if (seen.opened == 0 && t >= floodat)
            open_all(ep, queries, t);
        if (seen.closed == 0 && t >= closeat)
            close_all(queries);
        if (seen.closed > 0 && t >= giveup)
            break;
        double until = next;
        if (seen.opened == 0 && floodat < until)
            until = floodat;
        if (seen.closed == 0 && closeat < until)
            until = closeat;
        int n = epoll_wait(ep, events, 256, until > t ? (int)((until - t) * 1000) + 1 : 0);
        if (n < 0 && errno != EINTR)
            die("epoll_wait");
        for (int i = 0; i < n; i++) {
            struct query* q = events[i].data.ptr;
            if (q->state == CONNECTING)
                send_query(ep, q, opt.firstuser + (q - queries));
            else if (q->state == READING)
                receive(ep, q);
        }
    }
    if (samples != NULL && fclose(samples) != 0)
        die("samples");
    summarize(queries, every);
    return errors[E_WRONG] > 0 ? 1 : 0;
}
