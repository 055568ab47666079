/*
 * loadgen: a closed-loop load generator for one-request-per-connection
 * servers. Keeps C connections busy; each one connects, sends the request,
 * reads the answer to end-of-file, checks it and closes. Prints one line of
 * key=value figures: requests per second, latency percentiles and errors by
 * kind. Loopback use only; every run ends by itself (count and time bounds).
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "connection.h"
#include "tool.h"

/* The kinds of failure it counts, in the order it prints them. */
static const int kinds[] = {E_REFUSED, E_RESET, E_SHORT, E_TIMEOUT, E_WRONG, E_OTHER};

struct options {
    const char* host;
    int port;
    int concurrency;
    long count;           /* stop after this many requests started */
    double seconds;       /* or after this long */
    double timeout;       /* per request */
    const char* request;  /* %u stands for the user id */
    const char* body;     /* expected body, or null */
    size_t bodylen;
    const char* answer;   /* expected whole answer, or null */
    size_t answerlen;
    long users;           /* user ids cycle through 1..users */
    const char* notepath; /* write this file (with %u) before each request */
    const char* note;
};

struct slot {
    int fd;
    int sending;
    long user;
    double started;
    char* buf;
    size_t len, cap;
};

static struct options opt;
static long errors[E_KINDS];
static double* latencies;
static long done, latcap;
static long started;

/* Turns \r, \n and \\ in a command-line argument into the bytes. */
static char* unescape(const char* s, size_t* outlen)
{
    char* out = malloc(strlen(s) + 1);
    size_t n = 0;
    if (out == NULL)
        die("malloc");
    for (; *s; s++) {
        if (*s == '\\' && (s[1] == 'r' || s[1] == 'n' || s[1] == '\\')) {
            s++;
            out[n++] = *s == 'r' ? '\r' : *s == 'n' ? '\n' : '\\';
        } else {
            out[n++] = *s;
        }
    }
    out[n] = 0;
    *outlen = n;
    return out;
}

/* Replaces every %u in pattern with the user id. */
static size_t expand(char* out, size_t cap, const char* pattern, long user)
{
    size_t n = 0;
    for (const char* p = pattern; *p && n + 24 < cap; p++) {
        if (p[0] == '%' && p[1] == 'u') {
            n += (size_t)snprintf(out + n, cap - n, "%ld", user);
            p++;
        } else {
            out[n++] = *p;
        }
    }
    out[n] = 0;
    return n;
}

/* A new file each time, as the CRM's writer would make it. Rewriting the
 * old one in place would cost more where the server does not delete it
 * (the file system flushes a file truncated and written again on close). */
static void writenote(long user)
{
    char path[4096];
    expand(path, sizeof path, opt.notepath, user);
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        die(path);
    size_t len = strlen(opt.note);
    if (write(fd, opt.note, len) != (ssize_t)len)
        die("write note");
    close(fd);
}

static void record(double latency)
{
    if (done == latcap) {
        latcap = latcap ? latcap * 2 : 65536;
        latencies = realloc(latencies, (size_t)latcap * sizeof *latencies);
        if (latencies == NULL)
            die("realloc");
    }
    latencies[done++] = latency;
}

/* Judges a whole answer: an HTTP 200 whose body matches, complete by its
 * Content-Length. Returns -1 when it is right, else the error kind. */
static int judge(const char* a, size_t len)
{
    if (opt.answer != NULL) {
        if (len < opt.answerlen && memcmp(a, opt.answer, len) == 0)
            return E_SHORT;
        return len == opt.answerlen && memcmp(a, opt.answer, len) == 0 ? -1 : E_WRONG;
    }
    const char* end = memmem(a, len, "\r\n\r\n", 4);
    if (end == NULL)
        return E_SHORT;
    if (len < 12 || (memcmp(a, "HTTP/1.1 200", 12) != 0 && memcmp(a, "HTTP/1.0 200", 12) != 0))
        return E_WRONG;
    const char* body = end + 4;
    size_t bodylen = len - (size_t)(body - a);
    const char* cl = memmem(a, (size_t)(end - a), "\r\nContent-Length:", 17);
    if (cl != NULL) {
        size_t want = strtoul(cl + 17, NULL, 10);
        if (bodylen < want)
            return E_SHORT;
        if (bodylen > want)
            return E_WRONG;
    }
    if (opt.body != NULL && (bodylen != opt.bodylen || memcmp(body, opt.body, bodylen) != 0))
        return E_WRONG;
    return -1;
}

static void finish(int ep, struct slot* s, int kind)
{
    epoll_ctl(ep, EPOLL_CTL_DEL, s->fd, NULL);
    close(s->fd);
    s->fd = -1;
    if (kind >= 0)
        errors[kind]++;
    else
        record(now() - s->started);
}

static void begin(int ep, struct slot* s, const struct sockaddr_in* to, long slotindex)
{
    static long next;
    s->user = opt.notepath != NULL ? slotindex + 1 : 1 + next++ % opt.users;
    if (opt.notepath != NULL)
        writenote(s->user);
    s->started = now();
    s->len = 0;
    s->sending = 1;
    started++;
    int failed;
    s->fd = connect_watched(ep, to, s, &failed);
    if (failed >= 0)
        finish(ep, s, failed);
}

static void sendrequest(int ep, struct slot* s)
{
    int kind = connect_outcome(s->fd);
    if (kind < 0) {
        char req[8192];
        size_t n = expand(req, sizeof req, opt.request, s->user);
        kind = send_request(ep, s->fd, s, req, n);
    }
    if (kind >= 0)
        finish(ep, s, kind);
    else
        s->sending = 0;
}

static void receive(int ep, struct slot* s)
{
    enum reading r;
    do {
        if (s->cap - s->len < 65536) {
            s->cap = s->cap ? s->cap * 2 : 131072;
            s->buf = realloc(s->buf, s->cap);
            if (s->buf == NULL)
                die("realloc");
        }
    } while ((r = read_answer(s->fd, s->buf, &s->len, s->cap)) == READ_FULL);
    if (r == READ_LATER)
        return;
    int err = errno;
    int kind = judge(s->buf, s->len);
    /* A reset that cut the answer short is a reset, not a short answer. */
    if (r == READ_FAILED && kind >= 0)
        kind = failure_kind(err);
    finish(ep, s, kind);
}

static void usage(void)
{
    fprintf(stderr,
            "usage: loadgen -p PORT -r REQUEST [-c CONNECTIONS] [-n COUNT] [-d SECONDS]\n"
            "               [-b BODY | -B BODYFILE] [-A ANSWERFILE] [-u USERS]\n"
            "               [-w NOTEPATH -W NOTE] [-t TIMEOUT] [-h HOST]\n"
            "  REQUEST, BODY and NOTE take \\r and \\n; %%u in REQUEST and NOTEPATH is the user id.\n"
            "  With -w each connection k (1..CONNECTIONS) is user k and writes its note first.\n");
    exit(2);
}

static void parse(int argc, char** argv)
{
    opt.host = "127.0.0.1";
    opt.concurrency = 1;
    opt.count = 1000000000L;
    opt.seconds = 5;
    opt.timeout = 5;
    opt.users = 1;
    size_t ignored;
    int c;
    while ((c = getopt(argc, argv, "h:p:c:n:d:t:r:b:B:A:u:w:W:")) != -1) {
        switch (c) {
        case 'h': opt.host = optarg; break;
        case 'p': opt.port = atoi(optarg); break;
        case 'c': opt.concurrency = atoi(optarg); break;
        case 'n': opt.count = atol(optarg); break;
        case 'd': opt.seconds = atof(optarg); break;
        case 't': opt.timeout = atof(optarg); break;
        case 'r': opt.request = unescape(optarg, &ignored); break;
        case 'b': opt.body = unescape(optarg, &opt.bodylen); break;
        case 'B': opt.body = readfile(optarg, &opt.bodylen); break;
        case 'A': opt.answer = readfile(optarg, &opt.answerlen); break;
        case 'u': opt.users = atol(optarg); break;
        case 'w': opt.notepath = optarg; break;
        case 'W': opt.note = unescape(optarg, &ignored); break;
        default: usage();
        }
    }
    if (opt.port <= 0 || opt.request == NULL || opt.concurrency < 1 || opt.users < 1 ||
        (opt.notepath != NULL) != (opt.note != NULL))
        usage();
    /* Bounded whatever is asked: a run never lasts more than ten minutes. */
    if (opt.seconds > 600 || opt.seconds <= 0)
        opt.seconds = 600;
}

int main(int argc, char** argv)
{
    parse(argc, argv);
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)opt.port)};
    if (inet_pton(AF_INET, opt.host, &to.sin_addr) != 1)
        usage();
    int ep = epoll_create1(0);
    if (ep < 0)
        die("epoll_create1");
    struct slot* slots = calloc((size_t)opt.concurrency, sizeof *slots);
    if (slots == NULL)
        die("calloc");

    double start = now(), stopby = start + opt.seconds, last = start;
    long busy = 0;
    for (long i = 0; i < opt.concurrency; i++) {
        slots[i].fd = -1;
        if (started < opt.count) {
            begin(ep, &slots[i], &to, i);
            busy++;
        }
    }
    struct epoll_event events[256];
    double lastsweep = start;
    while (busy > 0) {
        int n = epoll_wait(ep, events, 256, 20);
        if (n < 0 && errno != EINTR)
            die("epoll_wait");
        for (int i = 0; i < n; i++) {
            struct slot* s = events[i].data.ptr;
            if (s->sending)
                sendrequest(ep, s);
            else
                receive(ep, s);
        }
        double t = now();
        if (t - lastsweep > 0.01) {
            lastsweep = t;
            for (long i = 0; i < opt.concurrency; i++)
                if (slots[i].fd >= 0 && t - slots[i].started > opt.timeout)
                    finish(ep, &slots[i], E_TIMEOUT);
        }
        /* Refill idle slots, within the count and the time bounds. */
        busy = 0;
        for (long i = 0; i < opt.concurrency; i++) {
            if (slots[i].fd < 0 && started < opt.count && t < stopby)
                begin(ep, &slots[i], &to, i);
            if (slots[i].fd >= 0)
                busy++;
        }
        last = t;
    }

    double elapsed = last - start;
    sort_doubles(latencies, done);
    long failed = 0;
    for (int k = 0; k < E_KINDS; k++)
        failed += errors[k];
    printf("ok=%ld errors=%ld seconds=%.3f rps=%.0f p50_us=%.0f p99_us=%.0f", done, failed, elapsed,
           elapsed > 0 ? done / elapsed : 0, quantile(latencies, done, 0.50) * 1e6,
           quantile(latencies, done, 0.99) * 1e6);
    for (size_t k = 0; k < sizeof kinds / sizeof *kinds; k++)
        printf(" %s=%ld", errname[kinds[k]], errors[kinds[k]]);
    printf("\n");
    return failed == 0 ? 0 : 1;
}
