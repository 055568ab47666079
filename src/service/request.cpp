#include "service/request.h"

#include <linux/limits.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "service/clock.h"
#include "service/metrics.h"
#include "service/notification.h"
#include "service/notification_wait.h"
#include "service/shared_state.h"
#include "service/template.h"

static const size_t kRequestSize = 4096;

static bool debugEnabled = false;

void enableDebug()
{
    debugEnabled = true;
}

bool isDebugEnabled()
{
    return debugEnabled;
}

// Every HTTP answer is this head, the decimal length of the body, an empty
// line and the body.
static const char kHeadStart[] =
    "HTTP/1.1 200 OK\r\n"
    "Expires: -1\r\n"
    "Server: zez_iredid\r\n"
    "Connection: close\r\n"
    "Content-Encoding: text/plain\r\n"
    "Content-Length: ";
static const size_t kHeadStartLength = sizeof kHeadStart - 1;

struct HttpHead {
    char bytes[kHeadStartLength + 10 + 4];  // digits of an int, CR LF CR LF
    size_t length;
};

// The head for a body of length bytes, written out by hand: a connection
// process formats nothing. The length is an int in the answer, so a longer
// body is never framed (and never sent).
static bool frameHead(size_t length, HttpHead* head)
{
    if (length > INT_MAX)
        return false;
    char digits[10];
    size_t count = 0;
    do
        digits[count++] = (char)('0' + length % 10);
    while ((length /= 10) > 0);
    char* at = (char*)memcpy(head->bytes, kHeadStart, kHeadStartLength) + kHeadStartLength;
    while (count > 0)
        *at++ = digits[--count];
    memcpy(at, "\r\n\r\n", 4);
    head->length = (size_t)(at + 4 - head->bytes);
    return true;
}

// The value of a field: from after its name to, not including, the next '&'.
static const char* findField(const char* name, const char* text, const char** end)
{
    const char* found = strstr(text, name);
    if (found == nullptr)
        return nullptr;
    const char* value = found + strlen(name);
    *end = strchr(value, '&');
    return *end != nullptr ? value : nullptr;
}

// A wait in whole seconds: digits alone, at least one, counted no higher than
// the longest wait as they are read (so a long run of them cannot overflow).
// Anything else, empty included, is no wait.
static int waitSecondsOf(const char* value, const char* end)
{
    if (value == end)
        return 0;
    int seconds = 0;
    for (const char* at = value; at < end; at++) {
        if (*at < '0' || *at > '9')
            return 0;
        seconds = seconds * 10 + (*at - '0');
        if (seconds > kLongestWaitSeconds)
            seconds = kLongestWaitSeconds;
    }
    return seconds;
}

// A scrape: "GET /metrics" at the very start, ending there or going on
// with a query or the request line's rest.
static bool isMetricsRequest(const char* text)
{
    static const char kMetrics[] = "GET /metrics";
    if (strncmp(text, kMetrics, sizeof kMetrics - 1) != 0)
        return false;
    char next = text[sizeof kMetrics - 1];
    return next == '\0' || next == ' ' || next == '?' || next == '\r' || next == '\n';
}

Request classifyRequest(char* text)
{
    Request request = {RequestKind::Unknown, nullptr, nullptr, 0};
    if (strcmp(text, "TERM") == 0) {
        request.kind = RequestKind::Stop;
        return request;
    }
    if (strstr(text, "SELFTEST") != nullptr) {
        request.kind = RequestKind::SelfTest;
        return request;
    }
    const char *userEnd, *xmlEnd;
    const char* userId = findField("userid=", text, &userEnd);
    if (userId == nullptr) {
        if (isMetricsRequest(text))
            request.kind = RequestKind::Metrics;
        return request;
    }
    const char* xml = findField("xml=", text, &xmlEnd);
    if (xml != nullptr) {
        const char *waitEnd, *wait = findField("wait=", text, &waitEnd);
        if (wait != nullptr)
            request.waitSeconds = waitSecondsOf(wait, waitEnd);
    }
    // All fields were read in the whole text before any is ended. Each value
    // ends at the first '&' after its start, so one value's '&' never lies
    // inside another: ending one never shortens another.
    text[userEnd - text] = '\0';
    if (xml != nullptr)
        text[xmlEnd - text] = '\0';
    request.kind = xml != nullptr ? RequestKind::Notification : RequestKind::Template;
    request.userId = userId;
    request.xml = xml;
    return request;
}

enum class Sent { Whole, Failed, Stalled };

// Forgets the pieces, and the part of a piece, that the kernel has taken.
static void dropSent(struct msghdr& message, size_t sent)
{
    while (message.msg_iovlen > 0 && sent >= message.msg_iov->iov_len) {
        sent -= message.msg_iov->iov_len;
        message.msg_iov++;
        message.msg_iovlen--;
    }
    if (message.msg_iovlen > 0) {
        message.msg_iov->iov_base = (char*)message.msg_iov->iov_base + sent;
        message.msg_iov->iov_len -= sent;
    }
}

// Hands the pieces (at most IOV_MAX, updated as they go) to the kernel in
// order, as much as it takes at a time, waiting while the client reads; the
// first send mostly takes them all. Stalled when the client took nothing for
// kClientTimeoutSeconds: it is given up. A client that has gone away costs
// an error, never a SIGPIPE.
static Sent sendPieces(int sock, struct iovec* pieces, size_t count)
{
    struct msghdr message = {};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    // Progress is a send, or the queue going down: room to write comes only
    // once much of it has gone, and a slow but steady reader takes some of
    // it meanwhile. The queue is looked at once a second while it is full.
    const long long stallMs = kClientTimeoutSeconds * 1000LL, stepMs = 1000;
    long long movedAt = 0;
    int queued = -1;
    while (message.msg_iovlen > 0) {
        ssize_t sent = sendmsg(sock, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            dropSent(message, (size_t)sent);
            queued = -1;
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return Sent::Failed;
        int now = 0;
        if (ioctl(sock, SIOCOUTQ, &now) != 0)
            return Sent::Failed;
        if (queued < 0 || now < queued) {
            queued = now;
            movedAt = nowMs();
        } else if (nowMs() - movedAt >= stallMs) {
            countMetric(Metric::ClientsNotReading);
            return Sent::Stalled;
        }
        struct pollfd writable = {sock, POLLOUT, 0};
        if (poll(&writable, 1, (int)stepMs) < 0 && errno != EINTR)
            return Sent::Failed;
    }
    return Sent::Whole;
}

// False when the answer did not reach the kernel whole: the client was
// given up, or has gone.
static bool sendAnswer(int sock, const char* data, size_t length)
{
    struct iovec piece = {const_cast<char*>(data), length};
    return sendPieces(sock, &piece, 1) == Sent::Whole;
}

static bool sendHttpAnswer(int sock, const char* body, size_t length)
{
    HttpHead head;
    if (!frameHead(length, &head))
        return true;
    struct iovec pieces[2] = {{head.bytes, head.length}, {const_cast<char*>(body), length}};
    return sendPieces(sock, pieces, 2) == Sent::Whole;
}

struct FixedAnswer {
    char bytes[128];
    size_t length;
};

static FixedAnswer frame(const char* body)
{
    HttpHead head;
    frameHead(strlen(body), &head);
    FixedAnswer answer;
    memcpy(answer.bytes, head.bytes, head.length);
    memcpy(answer.bytes + head.length, body, strlen(body));
    answer.length = head.length + strlen(body);
    return answer;
}

// The two answers without variable parts are framed once, when the program
// starts, so a connection process sends them as they are.
static const FixedAnswer kSelfTestAnswer = frame("OK");
static const FixedAnswer kNoNotificationAnswer = frame("0");

static bool sendNoNotification(int sock)
{
    return sendAnswer(sock, kNoNotificationAnswer.bytes, kNoNotificationAnswer.length);
}

// "%suser%s/tmp/incoming_call", put together by hand for the same reason.
// False when the path is too long for any file to have it.
static bool notificationPath(char (&path)[PATH_MAX], const char* profilesDir, const char* userId)
{
    static const char kUser[] = "user", kTail[] = "/tmp/incoming_call";
    size_t dirLength = strlen(profilesDir), idLength = strlen(userId);
    if (dirLength + idLength + sizeof kUser + sizeof kTail - 1 > sizeof path)
        return false;
    char* at = path;
    at = (char*)memcpy(at, profilesDir, dirLength) + dirLength;
    at = (char*)memcpy(at, kUser, sizeof kUser - 1) + sizeof kUser - 1;
    at = (char*)memcpy(at, userId, idLength) + idLength;
    memcpy(at, kTail, sizeof kTail);
    return true;
}

static const Metric kWaitEnds[] = {Metric::WaitsEndedByCall, Metric::WaitsEndedByTime, Metric::WaitsEndedByStop,
                                   Metric::WaitsEndedByClient};

// A wait of at most waitSeconds for the notification at path, in a place
// already taken; what it found goes to note.
static WaitEnd waitFor(int sock, FILE* log, const char* path, int waitSeconds, WaitBounds* bounds, Notification* note)
{
    countMetric(Metric::WaitsStarted);
    long long start = nowMs(), until = start + waitSeconds * 1000LL;
    WaitOutcome waited = awaitNotification(sock, log, path, until < bounds->latestEndMs ? until : bounds->latestEndMs,
                                           bounds->daemon);
    releaseWaitPlace();
    bounds->waitedMs = nowMs() - start;
    countMetric(kWaitEnds[(int)waited.end]);
    if (waited.end != WaitEnd::ClientGone)
        *note = waited.note;
    return waited.end;
}

// Hands over the user's pending notification once, waiting up to
// waitSeconds for one to come when none is there (and bounds and the caps on
// waits allow). A user id with a '/' could lead out of the user's directory,
// so it never touches the disk.
static bool answerNotification(int sock, FILE* log, const char* profilesDir, const char* userId, int waitSeconds,
                               WaitBounds* bounds)
{
    char path[PATH_MAX];
    if (strchr(userId, '/') != nullptr || !notificationPath(path, profilesDir, userId))
        return sendNoNotification(sock);
    struct stat seen;
    Notification note = {lookAt(path, seen), nullptr};
    if (note.state == Pending::Content) {
        if (clientHasReset(sock))
            return false;
        note = claimNotification(path, log);
    }
    if (note.state != Pending::Content && waitSeconds > 0 && bounds != nullptr) {
        WaitEnd end = WaitEnd::TimeUp;
        if (!takeWaitPlace(userId))
            countMetric(Metric::WaitsRefused);
        else
            end = waitFor(sock, log, path, waitSeconds, bounds, &note);
        if (end == WaitEnd::ClientGone)
            return false;
    }
    if (note.state == Pending::None)
        return sendNoNotification(sock);
    if (note.state == Pending::Empty)
        return true;  // no answer at all: the client sees the connection end
    // Held under its claim name until the client has acknowledged it all.
    bool taken = sendHttpAnswer(sock, note.content, strlen(note.content));
    free(note.content);
    return taken;
}

// An answer goes out in batches of this many pieces, each sent whole before
// the next is made: a template with up to 127 user ids goes in one send, so
// the client is woken once, and a batch takes at most one page of stack more.
static const size_t kBatchPieces = 256;

// The head and the pieces of the rendering, gathered: the template's text is
// never copied in this process, and no page is written but the stack's.
static bool answerTemplate(int sock, const FilledTemplate& filled, const char* userId)
{
    PieceCursor cursor{filled, userId, strlen(userId)};
    HttpHead head;
    if (!frameHead(renderedLength(filled, cursor.userIdLength), &head))
        return true;
    struct iovec batch[kBatchPieces];
    batch[0] = {head.bytes, head.length};
    size_t count = 1;
    Sent sent;
    do {
        count += nextPieces(cursor, batch + count, kBatchPieces - count);
        sent = sendPieces(sock, batch, count);
        count = 0;
    } while (sent == Sent::Whole && !cursor.done());
    return sent == Sent::Whole;
}

// Reads once; a failed or timed-out read leaves the text empty.
static void readRequest(int sock, char* text)
{
    ssize_t got;
    do
        got = recv(sock, text, kRequestSize, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        countMetric(Metric::ClientsSilent);
}

// The scrape's answer: HTTP/1.0, as Prometheus expects, with its own head.
static bool answerMetrics(int sock, pid_t daemon)
{
    static const char kHead[] =
        "HTTP/1.0 200 OK\r\n"
        "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
        "Connection: close\r\n"
        "Content-Length: ";
    char body[32768];
    size_t length = renderMetrics(body, sizeof body, daemon);
    char head[sizeof kHead + 32];
    int headLength = snprintf(head, sizeof head, "%s%zu\r\n\r\n", kHead, length);
    struct iovec pieces[2] = {{head, (size_t)headLength}, {body, length}};
    return sendPieces(sock, pieces, 2) == Sent::Whole;
}

static const Metric kRequestMetrics[] = {Metric::StopRequests,         Metric::SelfTestRequests,
                                         Metric::NotificationRequests, Metric::TemplateRequests,
                                         Metric::MetricsRequests,      Metric::UnknownRequests};

bool handleRequest(int sock, FILE* log, const char* profilesDir, const FilledTemplate* filled, WaitBounds* bounds)
{
    char text[kRequestSize + 1] = {};
    readRequest(sock, text);

    Request request = classifyRequest(text);
    countMetric(kRequestMetrics[(int)request.kind]);
    switch (request.kind) {
    case RequestKind::Metrics:
        return answerMetrics(sock, bounds != nullptr ? bounds->daemon : getppid());
    case RequestKind::Stop:
        writeLogLine(log, "ZEZ-Iredid: Got TERM signal over TCP");
        return sendAnswer(sock, "OK", 2);
    case RequestKind::SelfTest:
        return sendAnswer(sock, kSelfTestAnswer.bytes, kSelfTestAnswer.length);
    case RequestKind::Unknown:
        return sendAnswer(sock, "ICNUYR", 6);
    case RequestKind::Notification:
    case RequestKind::Template:
        // Not flushed: the connection process writes them out as it ends.
        if (isDebugEnabled() && log != nullptr) {
            fprintf(log, "userid: %s\n", request.userId);
            fprintf(log, "xml: %s\n", request.xml != nullptr ? request.xml : "(null)");
        }
        if (request.xml != nullptr)
            return answerNotification(sock, log, profilesDir, request.userId, request.waitSeconds, bounds);
        return filled == nullptr || answerTemplate(sock, *filled, request.userId);
    }
    return true;
}
