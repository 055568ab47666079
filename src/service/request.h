// What the daemon says on one connection: one read, at most one answer.
#pragma once

#include <cstdio>

struct FilledTemplate;

enum class RequestKind { Stop, SelfTest, Notification, Template, Unknown };

// What a request asks for. A field ("userid=", "xml=") is its name found
// anywhere in the text, its value everything up to the next '&'; with no '&'
// after it the field is absent. For a query the user id, and for a
// notification query the xml value, point into the request text; both are
// null otherwise.
struct Request {
    RequestKind kind;
    const char* userId;
    const char* xml;
};

// Tells what a request is, ending the field values in place (where their
// '&' stood) rather than copying them: a connection process then answers
// without touching the heap it shares with the daemon.
Request classifyRequest(char* text);

// How long a client may take to send its request, to take any more of its
// answer, and (from the start of the connection) to close.
constexpr int kClientTimeoutSeconds = 10;

// Reads one request from the connected socket and writes its answer. Neither
// closes nor shuts down the socket. False when the client was given up, having
// taken nothing of its answer for kClientTimeoutSeconds. A template query gets
// no answer without a template.
bool handleRequest(int sock, FILE* log, const char* profilesDir, const FilledTemplate* filled);
