#include "service/request.h"

#include <linux/limits.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "log/process_flags.h"
#include "service/notification.h"
#include "service/template.h"

static const size_t kRequestSize = 4096;

// Every HTTP answer comes from this one format: 119 bytes of fixed text,
// then the digits of the body's length and the body.
static const char kResponseFormat[] =
    "HTTP/1.1 200 OK\r\n"
    "Expires: -1\r\n"
    "Server: zez_iredid\r\n"
    "Connection: close\r\n"
    "Content-Encoding: text/plain\r\n"
    "Content-Length: %d\r\n"
    "\r\n"
    "%s";
static const size_t kResponseOverhead = 119 + 10 + 1;  // fixed text, digits, NUL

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

char* extractField(const char* name, const char* text)
{
    const char* end;
    const char* value = findField(name, text, &end);
    return value != nullptr ? strndup(value, end - value) : nullptr;
}

Request classifyRequest(char* text)
{
    Request request = {RequestKind::Unknown, nullptr, nullptr};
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
    if (userId == nullptr)
        return request;
    const char* xml = findField("xml=", text, &xmlEnd);
    // Both fields were found in the whole text before either is ended. Each
    // value ends at the first '&' after its start, so one value's '&' never
    // lies inside the other: ending one never shortens the other.
    text[userEnd - text] = '\0';
    if (xml != nullptr)
        text[xmlEnd - text] = '\0';
    request.kind = xml != nullptr ? RequestKind::Notification : RequestKind::Template;
    request.userId = userId;
    request.xml = xml;
    return request;
}

// One send hands the whole answer to the kernel; it is repeated only when a
// signal or the send timeout cut it short after some progress. A client that
// has gone away costs an error, never a SIGPIPE.
static void sendAnswer(int sock, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t sent = send(sock, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return;
        data += sent;
        length -= (size_t)sent;
    }
}

static void sendHttpAnswer(int sock, const char* body, size_t length)
{
    size_t size = length + kResponseOverhead;
    char* answer = (char*)malloc(size);
    if (answer == nullptr)
        return;
    int written = snprintf(answer, size, kResponseFormat, (int)length, body);
    if (written > 0)
        sendAnswer(sock, answer, (size_t)written);
    free(answer);
}

struct FixedAnswer {
    char bytes[128];
    size_t length;
};

static FixedAnswer frame(const char* body)
{
    FixedAnswer answer;
    answer.length = (size_t)snprintf(answer.bytes, sizeof answer.bytes, kResponseFormat, (int)strlen(body), body);
    return answer;
}

// The two answers without variable parts are framed once, when the program
// starts, so a connection process sends them without formatting anything.
static const FixedAnswer kSelfTestAnswer = frame("OK");
static const FixedAnswer kNoNotificationAnswer = frame("0");

static void sendNoNotification(int sock)
{
    sendAnswer(sock, kNoNotificationAnswer.bytes, kNoNotificationAnswer.length);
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

// Hands over the user's pending notification once. A user id with a '/'
// could lead out of the user's directory, so it never touches the disk.
static void answerNotification(int sock, const char* profilesDir, const char* userId)
{
    char path[PATH_MAX];
    if (strchr(userId, '/') != nullptr || !notificationPath(path, profilesDir, userId)) {
        sendNoNotification(sock);
        return;
    }
    Notification note = takeNotification(path);
    if (note.state == Pending::None) {
        sendNoNotification(sock);
    } else if (note.state == Pending::Content) {
        // Deleted already: it counts as delivered whether the client reads it or not.
        sendHttpAnswer(sock, note.content, strlen(note.content));
        free(note.content);
    }
    // An empty file gets no answer at all: the client sees the connection end.
}

static void answerTemplate(int sock, const char* templateText, const char* crmUrl, int port, const char* userId)
{
    std::optional<std::string> text = renderTemplate(templateText, crmUrl, port, userId);
    if (text)
        sendHttpAnswer(sock, text->c_str(), text->size());
}

// Reads once; a failed or timed-out read leaves the text empty.
static void readRequest(int sock, char* text)
{
    ssize_t got;
    do
        got = recv(sock, text, kRequestSize, 0);
    while (got < 0 && errno == EINTR);
}

void handleRequest(int sock, FILE* log, const char* profilesDir, const char* crmUrl, int port, const char* templateText)
{
    char text[kRequestSize + 1] = {};
    readRequest(sock, text);

    Request request = classifyRequest(text);
    switch (request.kind) {
    case RequestKind::Stop:
        writeLogLine(log, "ZEZ-Iredid: Got TERM signal over TCP");
        sendAnswer(sock, "OK", 2);
        break;
    case RequestKind::SelfTest:
        sendAnswer(sock, kSelfTestAnswer.bytes, kSelfTestAnswer.length);
        break;
    case RequestKind::Unknown:
        sendAnswer(sock, "ICNUYR", 6);
        break;
    case RequestKind::Notification:
    case RequestKind::Template:
        if (crmUrl == nullptr) {
            sendAnswer(sock, "ICNUYR", 6);
            break;
        }
        // Not flushed: the connection process writes them out as it ends.
        if (isDebugEnabled() && log != nullptr) {
            fprintf(log, "userid: %s\n", request.userId);
            fprintf(log, "xml: %s\n", request.xml != nullptr ? request.xml : "(null)");
        }
        if (request.xml != nullptr)
            answerNotification(sock, profilesDir, request.userId);
        else
            answerTemplate(sock, templateText, crmUrl, port, request.userId);
        break;
    }
}
