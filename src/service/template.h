// Renders the per-user client file from the template loaded at start.
#pragma once

#include <sys/uio.h>

#include <string>
#include <vector>

// The host piece of the CRM URL: what lies between the first "//" and the
// next "/" (the whole URL when it has no "//").
std::string crmHostOf(const char* crmUrl);

// The template rendered for a user is %{HOST}%, %{PORT}%, %{CRM_URL}% and
// %{USER_ID}% filled in, in that order, each pass seeing what the earlier
// ones inserted but never what it inserts itself; an empty template gives
// empty text. It is worked out once at start: the host, the port and the
// CRM URL are the daemon's own, so the first three passes come out the same
// for every user, and so do the places where the fourth inserts the user id.
// An answer is stretches of this text with the user id between them, sent
// from memory that the connection process shares with the daemon.
struct FilledTemplate {
    std::string text;              // after the HOST, PORT and CRM_URL passes
    std::vector<size_t> userIdAt;  // where the USER_ID pass replaces, in order
};

FilledTemplate fillTemplate(const char* templateText, const char* crmUrl, int port);

// The length of the rendering for a user id of userIdLength bytes.
size_t renderedLength(const FilledTemplate& filled, size_t userIdLength);

// Where the pieces of one rendering have got to: a stretch of text, the user
// id, a stretch, and so on.
struct PieceCursor {
    const FilledTemplate& filled;
    const char* userId;
    size_t userIdLength;
    size_t next = 0;  // the piece to give next

    bool done() const { return next > 2 * filled.userIdAt.size(); }
};

// Gives the next pieces, at most room of them, leaving out empty ones;
// their count.
size_t nextPieces(PieceCursor& cursor, struct iovec* out, size_t room);
