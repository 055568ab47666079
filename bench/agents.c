/*
 * agents: many agents' pages polling the daemon for calls, and a CRM making
 * calls to them, on loopback.
 *
 * Each agent is one user id and holds at most one connection. In wait mode
 * an agent sends a notification query with wait=W, reads the answer to
 * end-of-file and polls again at once, as the page does after a poll that
 * waited or brought a call; its first query waits a random 1..W seconds, as
 * if the page had been open for a while, so that the agents' polls are spread
 * over the wait. In poll mode every agent polls without waiting once a
 * second, the agents spread evenly over the second.
 *
 * With -c RATE a CRM process (forked) makes RATE calls a second during the
 * measured window, each to a random agent with no call pending, by writing
 * the notification under a temporary name in the user's tmp/ directory and
 * renaming it into place; it records the time just before the rename. The
 * agent that gets the call records when the whole answer had arrived. Each
 * call's notification names its user and carries its own number, so every
 * delivery is checked: whole (the daemon's framing, byte for byte, around
 * exactly the bytes written), to its own user, exactly once.
 *
 * Timeline: the agents connect over the first R seconds (the daemon's listen
 * queue is 128 deep), then the window of D seconds is measured (requests
 * sent, calls, the cgroup's CPU counter when -g is given), then for a few
 * seconds more the agents go on polling, so that the window's last calls
 * arrive, and then they close; a waiting query that is closed takes nothing.
 *
 * SIGTERM or SIGINT ends the window early: the CRM makes no more calls, the
 * agents go on for the few seconds that let the last ones arrive, and the
 * figures are printed as at the window's planned end.
 *
 * With -l FILE every query is written to FILE as it ends: when its connect
 * began, when its whole answer had arrived (-1 if it never did) and when it
 * ended, on the monotonic clock, and how it ended.
 *
 * Prints one JSON object. Loopback only; every run ends by itself.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "connection.h"
#include "tool.h"

/* The kinds of failure it counts, in the order it prints them. */
static const int kinds[] = {E_REFUSED, E_RESET, E_SHORT, E_TIMEOUT, E_WRONG, E_OTHER};

enum state { IDLE, CONNECTING, READING };

/* Every answer the daemon gives here is a short head and a body of at most
 * a notification's size; anything longer is wrong. */
#define ANSWER_MAX 1024

struct agent {
    long user;
    int fd;
    enum state state;
    int firstwait;
    double due;     /* IDLE: when its next query starts */
    double started; /* when the current query's connect began */
    double arrived; /* when its answer was complete, by Content-Length */
    const char* outcome; /* how the current query ended, once it has */
    long seq;
    size_t len;
    char buf[ANSWER_MAX];
};

/* One call, shared between the CRM process (which fills user and renamed)
 * and the agents (which count deliveries). */
struct call {
    long user;
    double renamed;
    double arrived;
    int deliveries;
};

static struct {
    const char* mode;
    int wait; /* 0 in poll mode */
    int port;
    long agents, firstuser;
    double ramp, seconds, drain, rate;
    const char* profiles;
    const char* zerofile;
    const char* cgroup;
    const char* callsout;
    const char* querylog;
} opt;

static char* zero;
static size_t zerolen;
static char *headprefix, *headsuffix; /* the zero answer's head around its Content-Length value */
static struct call* calls;
static long maxcalls;
static volatile long* callsmade;
static long errors[E_KINDS];
static long sentinwindow, answers, zeros, foreign, wrongnote;
static FILE* querylog;
static volatile sig_atomic_t ending;

static void usage(void)
{
    fprintf(stderr,
            "usage: agents -m wait|poll -p PORT -n AGENTS -A ZERO_ANSWER_FILE [-u FIRST_USER]\n"
            "              [-W WAIT] [-R RAMP_S] [-d SECONDS] [-D DRAIN_S] [-c CALLS_PER_S -P PROFILES_DIR]\n"
            "              [-g CGROUP_DIR] [-o CALLS_TSV] [-l QUERIES_TSV]\n");
    exit(2);
}

/* The framing of any body is the zero answer's with its length changed. */
static void splitzero(void)
{
    static const char key[] = "\r\nContent-Length: ";
    char* at = memmem(zero, zerolen, key, sizeof key - 1);
    char* end = memmem(zero, zerolen, "\r\n\r\n", 4);
    if (at == NULL || end == NULL || zero + zerolen != end + 5 || zero[zerolen - 1] != '0')
        fprintf(stderr, "agents: %s is not a framed \"0\"\n", opt.zerofile), exit(2);
    at += sizeof key - 1;
    headprefix = strndup(zero, (size_t)(at - zero));
    char* digits = at;
    while (*digits >= '0' && *digits <= '9')
        digits++;
    headsuffix = strndup(digits, (size_t)(end + 4 - digits));
}

static int note(char* out, size_t cap, long user, long id)
{
    return snprintf(out, cap, "<call from=\"+1555%07ld\" to=\"%ld\" id=\"%ld\"/>", 100000 + id, user, id);
}

static void path(char* out, size_t cap, long user, const char* name)
{
    snprintf(out, cap, "%s/user%ld/tmp/%s", opt.profiles, user, name);
}

/* The CRM: calls at an average of opt.rate a second over the window, each
 * at a random moment of its slot, to a random agent whose last call has been
 * taken (two calls renamed onto one file before a poll would lose the first:
 * that would be the CRM's fault, not the daemon's). */
static void crm(double windowstart)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_IGN);
    /* Held back while a call is written and renamed into place, so that an
     * early end never leaves a call half made or made and not counted. */
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    srand((unsigned)getpid());
    for (long k = 0; k < maxcalls; k++) {
        double at = windowstart + (k + rand() / (RAND_MAX + 1.0)) / opt.rate;
        struct timespec ts = {(time_t)at, (long)((at - (time_t)at) * 1e9)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR)
            ;
        char final[4096], temporary[4096], body[256];
        long user = 0;
        for (int tries = 0; tries < 1000; tries++) {
            user = opt.firstuser + rand() % opt.agents;
            path(final, sizeof final, user, "incoming_call");
            if (access(final, F_OK) != 0)
                break;
            user = 0;
        }
        if (user == 0)
            continue;
        sigprocmask(SIG_BLOCK, &term, NULL);
        char name[64];
        snprintf(name, sizeof name, ".incoming_call.new.%ld", k);
        path(temporary, sizeof temporary, user, name);
        int len = note(body, sizeof body, user, k);
        int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            die(temporary);
        if (write(fd, body, (size_t)len) != len)
            die("write notification");
        close(fd);
        calls[k].user = user;
        calls[k].renamed = now();
        if (rename(temporary, final) != 0)
            die(final);
        *callsmade = k + 1;
        sigprocmask(SIG_UNBLOCK, &term, NULL);
    }
    _exit(0);
}

static void fail(struct agent* a, int kind)
{
    errors[kind]++;
    a->outcome = errname[kind];
    if (errors[kind] <= 3)
        fprintf(stderr, "agents: user %ld: %s (%zu bytes: %.*s)\n", a->user, errname[kind], a->len,
                (int)(a->len < 200 ? a->len : 200), a->buf);
}

/* Checks a whole answer: byte for byte the zero answer, or the framing
 * around one of this run's notifications for this very agent. */
static void judge(struct agent* a)
{
    if (a->len == zerolen && memcmp(a->buf, zero, zerolen) == 0) {
        zeros++;
        answers++;
        a->outcome = "zero";
        return;
    }
    char* end = memmem(a->buf, a->len, "\r\n\r\n", 4);
    if (end == NULL || a->len == 0) {
        fail(a, a->len < zerolen && memcmp(a->buf, zero, a->len) == 0 ? E_SHORT : E_WRONG);
        return;
    }
    char* body = end + 4;
    size_t bodylen = a->len - (size_t)(body - a->buf);
    char head[ANSWER_MAX];
    int headlen = snprintf(head, sizeof head, "%s%zu%s", headprefix, bodylen, headsuffix);
    if ((size_t)headlen != (size_t)(body - a->buf) || memcmp(head, a->buf, (size_t)headlen) != 0) {
        fail(a, E_WRONG);
        return;
    }
    char text[ANSWER_MAX + 1];
    memcpy(text, body, bodylen);
    text[bodylen] = 0;
    const char* idat = strstr(text, " id=\"");
    long id = idat != NULL ? strtol(idat + 5, NULL, 10) : -1;
    char expected[256];
    int explen = note(expected, sizeof expected, a->user, id);
    if (id < 0 || id >= maxcalls || (size_t)explen != bodylen || memcmp(expected, text, bodylen) != 0) {
        /* Not one of ours for this agent: another agent's, cut, or not ours at all. */
        if (maxcalls == 0)
            foreign++;
        else
            wrongnote++;
        fail(a, E_WRONG);
        return;
    }
    answers++;
    a->outcome = "call";
    if (calls[id].deliveries++ == 0)
        calls[id].arrived = a->arrived;
}

static void closeagent(int ep, struct agent* a)
{
    if (querylog != NULL)
        fprintf(querylog, "%ld\t%.6f\t%.6f\t%.6f\t%s\n", a->user, a->started, a->arrived > 0 ? a->arrived : -1.0,
                now(), a->outcome != NULL ? a->outcome : "closed");
    epoll_ctl(ep, EPOLL_CTL_DEL, a->fd, NULL);
    close(a->fd);
    a->fd = -1;
    a->state = IDLE;
}

/* When the agent's next query starts, after one has ended at t. */
static void schedule(struct agent* a, double t, double t0, int failed)
{
    if (opt.wait > 0) {
        a->due = failed ? t + 1 : t;
        return;
    }
    double phase = t0 + (double)(a->user - opt.firstuser) / (double)opt.agents;
    a->due = phase + (double)((long)(t - phase) + 1);
}

static void start(int ep, struct agent* a, const struct sockaddr_in* to, double t, double winstart, double winend)
{
    a->state = CONNECTING;
    a->started = t;
    a->arrived = 0;
    a->outcome = NULL;
    a->len = 0;
    a->seq++;
    if (t >= winstart && t < winend)
        sentinwindow++;
    int failed;
    a->fd = connect_watched(ep, to, a, &failed);
    if (failed >= 0) {
        fail(a, failed);
        closeagent(ep, a);
        a->due = t + 1;
    }
}

static int sendquery(int ep, struct agent* a)
{
    int kind = connect_outcome(a->fd);
    if (kind >= 0)
        return kind;
    char req[512];
    int n = poll_request(req, sizeof req, a->user, a->firstwait > 0 ? a->firstwait : opt.wait, a->seq);
    a->firstwait = 0;
    kind = send_request(ep, a->fd, a, req, (size_t)n);
    if (kind < 0)
        a->state = READING;
    return kind;
}

/* Reads what there is; 1 once the answer has ended (judged), 0 while it goes on. */
static int receive(struct agent* a)
{
    enum reading r = read_answer(a->fd, a->buf, &a->len, sizeof a->buf);
    int err = errno;
    /* Complete by its Content-Length: it has arrived, whenever the daemon
     * ends the connection. */
    if (a->arrived == 0) {
        char* end = memmem(a->buf, a->len, "\r\n\r\n", 4);
        char* cl = memmem(a->buf, a->len, "Content-Length: ", 16);
        if (end != NULL && cl != NULL && a->len >= (size_t)(end + 4 - a->buf) + strtoul(cl + 16, NULL, 10))
            a->arrived = now();
    }
    if (r == READ_LATER)
        return 0;
    if (r == READ_FULL)
        fail(a, E_WRONG);
    else if (r == READ_FAILED)
        fail(a, failure_kind(err));
    else
        judge(a);
    return 1;
}

static void endearly(int sig)
{
    (void)sig;
    ending = 1;
}

static void parse(int argc, char** argv)
{
    opt.mode = "wait";
    opt.wait = 25;
    opt.firstuser = 1;
    opt.ramp = 5;
    opt.seconds = 120;
    opt.drain = -1;
    int c;
    while ((c = getopt(argc, argv, "m:p:n:u:W:R:d:D:c:P:A:g:o:l:")) != -1) {
        switch (c) {
        case 'm': opt.mode = optarg; break;
        case 'p': opt.port = atoi(optarg); break;
        case 'n': opt.agents = atol(optarg); break;
        case 'u': opt.firstuser = atol(optarg); break;
        case 'W': opt.wait = atoi(optarg); break;
        case 'R': opt.ramp = atof(optarg); break;
        case 'd': opt.seconds = atof(optarg); break;
        case 'D': opt.drain = atof(optarg); break;
        case 'c': opt.rate = atof(optarg); break;
        case 'P': opt.profiles = optarg; break;
        case 'A': opt.zerofile = optarg; break;
        case 'g': opt.cgroup = optarg; break;
        case 'o': opt.callsout = optarg; break;
        case 'l': opt.querylog = optarg; break;
        default: usage();
        }
    }
    if (strcmp(opt.mode, "poll") == 0)
        opt.wait = 0;
    else if (strcmp(opt.mode, "wait") != 0 || opt.wait < 1)
        usage();
    if (opt.port <= 0 || opt.agents < 1 || opt.firstuser < 1 || opt.zerofile == NULL || opt.ramp < 0 ||
        opt.rate < 0 || (opt.rate > 0 && opt.profiles == NULL))
        usage();
    if (opt.drain < 0)
        opt.drain = opt.wait > 0 ? 3 : 2.5;
    /* Bounded whatever is asked: an hour at most, and at most 100 calls a second. */
    if (opt.seconds <= 0 || opt.seconds > 3600 || opt.ramp > 60 || opt.drain > 60 || opt.rate > 100)
        usage();
}

int main(int argc, char** argv)
{
    parse(argc, argv);
    zero = readfile(opt.zerofile, &zerolen);
    splitzero();

    /* Two descriptors an agent at most (a socket, and a moment's overlap). */
    rlim_t files = raise_files((rlim_t)opt.agents * 2 + 64);
    if (files < (rlim_t)opt.agents + 32) {
        fprintf(stderr, "agents: the descriptor limit (%lu) is too low for %ld agents\n", (unsigned long)files,
                opt.agents);
        return 2;
    }

    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)opt.port)};
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);

    maxcalls = (long)(opt.seconds * opt.rate);
    size_t shared = sizeof(struct call) * (size_t)(maxcalls + 1) + sizeof(long);
    void* area = mmap(NULL, shared, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        die("mmap");
    callsmade = area;
    calls = (struct call*)((char*)area + sizeof(long));

    double t0 = now(), winstart = t0 + opt.ramp, winend = winstart + opt.seconds, stopat = winend + opt.drain;
    pid_t crmpid = -1;
    if (maxcalls > 0) {
        crmpid = fork();
        if (crmpid < 0)
            die("fork");
        if (crmpid == 0)
            crm(winstart);
    }
    struct sigaction early = {.sa_handler = endearly};
    sigaction(SIGTERM, &early, NULL);
    sigaction(SIGINT, &early, NULL);
    if (opt.querylog != NULL) {
        if ((querylog = fopen(opt.querylog, "w")) == NULL)
            die(opt.querylog);
        fputs("user\tstarted\tarrived\tended\toutcome\n", querylog);
    }

    struct agent* agents = calloc((size_t)opt.agents, sizeof *agents);
    if (agents == NULL)
        die("calloc");
    srand((unsigned)getpid() ^ 0x5a5a);
    for (long i = 0; i < opt.agents; i++) {
        agents[i].user = opt.firstuser + i;
        agents[i].fd = -1;
        /* Poll mode: agent i polls at i/N of every second from the start. */
        agents[i].due = t0 + (opt.wait > 0 ? opt.ramp : 1.0) * (double)i / (double)opt.agents;
        if (opt.wait > 0)
            agents[i].firstwait = 1 + rand() % opt.wait;
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        die("epoll_create1");

    double timeout = opt.wait > 0 ? opt.wait + 15 : 10;
    long cpustart = -1, cpuend = -1;
    long held = 0, heldmax = 0;
    int allheld = 0;
    struct epoll_event events[256];
    for (;;) {
        double t = now();
        if (ending == 1) {
            ending = 2;
            if (crmpid > 0) {
                kill(crmpid, SIGTERM);
                waitpid(crmpid, NULL, 0);
                crmpid = -1;
            }
            if (t < winend) {
                winend = t > winstart ? t : winstart;
                opt.seconds = winend - winstart > 0.001 ? winend - winstart : 0.001;
                stopat = t + opt.drain;
            }
        }
        if (cpustart < 0 && t >= winstart)
            cpustart = cgroup_usage_usec(opt.cgroup);
        if (cpuend < 0 && t >= winend)
            cpuend = cgroup_usage_usec(opt.cgroup);
        /* Due queries start; a query past its time is given up. */
        double next = t + 0.1;
        held = 0;
        for (long i = 0; i < opt.agents; i++) {
            struct agent* a = &agents[i];
            if (a->state == IDLE && a->due <= t && t < stopat)
                start(ep, a, &to, t, winstart, winend);
            if (a->state != IDLE && t - a->started > timeout) {
                fail(a, E_TIMEOUT);
                closeagent(ep, a);
                schedule(a, t, t0, 1);
            }
            if (a->state == IDLE && a->due < next)
                next = a->due;
            if (a->state != IDLE)
                held++;
        }
        if (held > heldmax)
            heldmax = held;
        /* Said once, for whoever waits on these agents to start measuring. */
        if (opt.wait > 0 && held == opt.agents && !allheld) {
            allheld = 1;
            fprintf(stderr, "agents: all %ld agents waiting\n", opt.agents);
        }
        if (t >= stopat)
            break;
        if (t < winstart && winstart < next)
            next = winstart;
        if (t < winend && winend < next)
            next = winend;
        int wait = next > t ? (int)((next - t) * 1000) + 1 : 0;
        int n = epoll_wait(ep, events, 256, wait);
        if (n < 0 && errno != EINTR)
            die("epoll_wait");
        for (int i = 0; i < n; i++) {
            struct agent* a = events[i].data.ptr;
            int kind = -1, ended = 0;
            if (a->state == CONNECTING) {
                kind = sendquery(ep, a);
                ended = kind >= 0;
                if (ended)
                    fail(a, kind);
            } else if (a->state == READING) {
                ended = receive(a);
            }
            if (ended) {
                double e = now();
                closeagent(ep, a);
                schedule(a, e, t0, kind >= 0);
            }
        }
    }
    if (cpuend < 0)
        cpuend = cgroup_usage_usec(opt.cgroup);

    /* A waiting query that is closed takes nothing; a poll in flight in
     * poll mode is let finish, for at most its timeout. */
    double endby = now() + (opt.wait > 0 ? 0 : timeout);
    for (;;) {
        long busy = 0;
        for (long i = 0; i < opt.agents; i++)
            if (agents[i].state != IDLE) {
                if (opt.wait > 0 || now() > endby)
                    closeagent(ep, &agents[i]);
                else
                    busy++;
            }
        if (busy == 0)
            break;
        int n = epoll_wait(ep, events, 256, 10);
        for (int i = 0; i < n; i++) {
            struct agent* a = events[i].data.ptr;
            int ended = 0;
            if (a->state == CONNECTING) {
                int kind = sendquery(ep, a);
                if ((ended = kind >= 0))
                    fail(a, kind);
            } else if (a->state == READING) {
                ended = receive(a);
            }
            if (ended)
                closeagent(ep, a);
        }
    }

    if (crmpid > 0) {
        kill(crmpid, SIGTERM);
        waitpid(crmpid, NULL, 0);
    }
    if (querylog != NULL && fclose(querylog) != 0)
        die(opt.querylog);
    long made = maxcalls > 0 ? *callsmade : 0;
    long delivered = 0, duplicated = 0, lost = 0, pending = 0, skipped = 0;
    double* lat = calloc((size_t)made + 1, sizeof *lat);
    FILE* out = opt.callsout != NULL ? fopen(opt.callsout, "w") : NULL;
    if (out != NULL)
        fprintf(out, "call\tuser\tdeliveries\tlatency_ms\n");
    for (long k = 0; k < made; k++) {
        struct call* c = &calls[k];
        if (c->user == 0) {
            skipped++; /* no agent free of a pending call: none made */
            continue;
        }
        if (c->deliveries == 0) {
            char file[4096];
            path(file, sizeof file, c->user, "incoming_call");
            if (access(file, F_OK) == 0)
                pending++;
            else
                lost++;
            if (lost + pending <= 5)
                fprintf(stderr, "agents: call %ld to user %ld not delivered (%s)\n", k, c->user,
                        access(file, F_OK) == 0 ? "still in place" : "taken, never answered");
        } else {
            lat[delivered++] = (c->arrived - c->renamed) * 1000;
            if (c->deliveries > 1)
                duplicated++;
        }
        if (out != NULL)
            fprintf(out, "%ld\t%ld\t%d\t%.3f\n", k, c->user, c->deliveries,
                    c->deliveries ? (c->arrived - c->renamed) * 1000 : -1.0);
    }
    if (out != NULL)
        fclose(out);
    sort_doubles(lat, delivered);
#define PCT(p) quantile(lat, delivered, p)

    struct rusage self, kids;
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &kids);
    double toolcpu = self.ru_utime.tv_sec + self.ru_stime.tv_sec + kids.ru_utime.tv_sec + kids.ru_stime.tv_sec +
                     (self.ru_utime.tv_usec + self.ru_stime.tv_usec + kids.ru_utime.tv_usec + kids.ru_stime.tv_usec) / 1e6;
    long failed = 0;
    for (int k = 0; k < E_KINDS; k++)
        failed += errors[k];
    printf("{\"mode\": \"%s\", \"agents\": %ld, \"first_user\": %ld, \"wait_s\": %d, \"ramp_s\": %.1f, "
           "\"window_s\": %.1f, \"requests_in_window\": %ld, \"polls_per_agent_min\": %.3f, "
           "\"answers\": %ld, \"zero_answers\": %ld, \"connections_held_max\": %ld, ",
           opt.wait > 0 ? "wait" : "poll", opt.agents, opt.firstuser, opt.wait, opt.ramp, opt.seconds, sentinwindow,
           sentinwindow / (double)opt.agents / (opt.seconds / 60), answers, zeros, heldmax);
    printf("\"calls\": %ld, \"calls_skipped\": %ld, \"delivered\": %ld, \"duplicated\": %ld, \"lost\": %ld, "
           "\"undelivered_in_place\": %ld, \"wrong_notification\": %ld, \"foreign_notification\": %ld, "
           "\"latency_ms\": {\"p50\": %.2f, \"p90\": %.2f, \"p99\": %.2f, \"max\": %.2f}, ",
           made - skipped, skipped, delivered, duplicated, lost, pending, wrongnote, foreign, PCT(0.50), PCT(0.90),
           PCT(0.99), delivered ? lat[delivered - 1] : 0);
    if (cpustart >= 0 && cpuend >= 0)
        printf("\"daemon_cpu_s\": %.3f, \"daemon_cpu_ms_per_agent_hour\": %.1f, ", (cpuend - cpustart) / 1e6,
               (cpuend - cpustart) / 1e3 / (double)opt.agents / (opt.seconds / 3600));
    printf("\"tool_cpu_s\": %.3f, \"errors\": %ld", toolcpu, failed);
    for (size_t k = 0; k < sizeof kinds / sizeof *kinds; k++)
        printf(", \"%s\": %ld", errname[kinds[k]], errors[kinds[k]]);
    printf("}\n");
    int ok = failed == 0 && duplicated == 0 && lost == 0 && pending == 0 && delivered == made - skipped;
    return ok ? 0 : 1;
}
