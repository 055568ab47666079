// What the daemon says on one connection: one read, at most one answer.
#pragma once

#include <sys/types.h>

#include <cstdio>

struct FilledTemplate;

enum class RequestKind { Stop, SelfTest, Notification, Template, Metrics, Unknown };

// What a request asks for. A field ("userid=", "xml=", "wait=") is its name
// found anywhere in the text, its value everything up to the next '&'; with
// no '&' after it the field is absent. For a query the user id, and for a
// notification query the xml value, point into the request text; both are
// null otherwise. waitSeconds is how long a notification query may wait for
// a notification to come: its "wait=" value when that is all digits, at
// most kLongestWaitSeconds; 0 for anything else and for other requests.
struct Request {
    RequestKind kind;
    const char* userId;
    const char* xml;
    int waitSeconds;
};

// Tells what a request is, ending the field values in place (where their
// '&' stood) rather than copying them: a connection process then answers
// without touching the heap it shares with the daemon.
Request classifyRequest(char* text);

// How long a client may take to send its request, to take any more of its
// answer, and (from the start of the connection, or from the end of a wait)
// to close.
constexpr int kClientTimeoutSeconds = 10;

// The longest wait a notification query may ask for.
constexpr int kLongestWaitSeconds = 50;

// What a connection process needs to let a notification query wait.
struct WaitBounds {
    pid_t daemon;          // the daemon that forked it: the wait ends once that has gone
    long long latestEndMs;  // no wait goes on past this reading of nowMs()
    long long waitedMs;     // set by handleRequest: how long the query waited
};

// The debug request, set once at start: the fields of every notification and
// template query are logged (unflushed: a connection process writes them out
// as it ends).
void enableDebug();
bool isDebugEnabled();

// Reads one request from the connected socket and writes its answer. Neither
// closes nor shuts down the socket. False when the answer did not reach the
// kernel whole: the client was given up, having taken nothing of it for
// kClientTimeoutSeconds, or had gone (before the answer, or while its query
// waited). A template query gets no answer without a template. With no
// bounds, no query waits. A notification answered is held under its claim
// name: the caller settles it (settleClaim) once it knows whether the client
// received the whole answer.
bool handleRequest(int sock, FILE* log, const char* profilesDir, const FilledTemplate* filled,
                   WaitBounds* bounds = nullptr);
