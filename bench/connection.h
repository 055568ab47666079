/* One request a connection, as the load tools make them on loopback: a
 * non-blocking socket that epoll watches, the request sent once it has
 * connected, the answer read until the server ends the connection; and how
 * such a request goes wrong, by kind, which the tools count and print by
 * name. */
#ifndef ZEZ_BENCH_CONNECTION_H
#define ZEZ_BENCH_CONNECTION_H

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "tool.h"

enum errkind { E_REFUSED, E_RESET, E_EMPTY, E_SHORT, E_TIMEOUT, E_WRONG, E_OTHER, E_KINDS };
static const char* const errname[E_KINDS] = {"refused", "reset", "empty", "short", "timeout", "wrong", "other"};

/* The kind of a connect, send or read that failed with err. */
static inline int failure_kind(int err)
{
    return err == ECONNREFUSED ? E_REFUSED : err == ECONNRESET || err == EPIPE ? E_RESET : E_OTHER;
}

/* A connect to *to begun on a new non-blocking socket, which ep then watches
 * for writing, with data as its tag. Returns the socket; *failed is -1, or
 * the kind when the connect failed at once (the socket is still open and
 * watched then, for the caller to end as any other). */
static inline int connect_watched(int ep, const struct sockaddr_in* to, void* data, int* failed)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket");
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    struct epoll_event ev = {.events = EPOLLOUT, .data.ptr = data};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0)
        die("epoll_ctl");
    *failed = connect(fd, (const struct sockaddr*)to, sizeof *to) < 0 && errno != EINPROGRESS ? failure_kind(errno) : -1;
    return fd;
}

/* Once the socket is writable: -1 when its connect went through, else the
 * kind of failure. */
static inline int connect_outcome(int fd)
{
    int err = 0;
    socklen_t errlen = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen);
    return err != 0 ? failure_kind(err) : -1;
}

/* The request sent whole and the socket watched for the answer from then
 * on: -1, or the kind of failure. */
static inline int send_request(int ep, int fd, void* data, const char* request, size_t len)
{
    if (send(fd, request, len, MSG_NOSIGNAL) != (ssize_t)len)
        return failure_kind(errno);
    struct epoll_event ev = {.events = EPOLLIN | EPOLLRDHUP, .data.ptr = data};
    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
    return -1;
}

/* The agent page's poll for user as a browser sends it, wait=W& when it waits
 * (wait > 0), n= its cache-buster; its length. */
static inline int poll_request(char* out, size_t cap, long user, int wait, long n)
{
    if (wait > 0)
        return snprintf(out, cap,
                        "GET /?userid=%ld&xml=1&wait=%d&n=%ld HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                        user, wait, n);
    return snprintf(out, cap, "GET /?userid=%ld&xml=1&n=%ld HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                    user, n);
}

enum reading { READ_LATER, READ_END, READ_FULL, READ_FAILED };

/* Reads what the socket has into buf, from *len on and up to cap: READ_LATER
 * when there is nothing more for now, READ_END once the server has ended the
 * connection, READ_FULL when buf is full first, READ_FAILED when a read
 * failed (errno says how). */
static inline enum reading read_answer(int fd, char* buf, size_t* len, size_t cap)
{
    while (*len < cap) {
        ssize_t got = recv(fd, buf + *len, cap - *len, 0);
        if (got > 0)
            *len += (size_t)got;
        else if (got == 0)
            return READ_END;
        else if (errno == EAGAIN)
            return READ_LATER;
        else if (errno != EINTR)
            return READ_FAILED;
    }
    return READ_FULL;
}

#endif
