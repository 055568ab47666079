// What the daemon says on one connection: one read, at most one answer.
#pragma once

#include <cstdio>

enum class RequestKind { Stop, SelfTest, Notification, Template, Unknown };

// The value of a field ("userid=", "xml=") found anywhere in text, up to the
// next '&', as new text that the caller releases with free(). Null when the
// field is absent, which includes a field with no '&' after it.
char* extractField(const char* name, const char* text);

// Tells what a request is. For a notification or template query the user id
// (and for a notification the xml value) are handed to the caller, who frees
// them; they are left null otherwise.
RequestKind classifyRequest(const char* text, char** userId, char** xml);

// Reads one request from the connected socket and writes its answer. Neither
// closes nor shuts down the socket.
void handleRequest(int sock, FILE* log, const char* profilesDir, const char* crmUrl, int port, const char* templateText);
