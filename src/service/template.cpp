#include "service/template.h"

#include <cstdio>
#include <cstring>

static const char kUserIdPlaceholder[] = "%{USER_ID}%";
static const size_t kUserIdPlaceholderLength = sizeof kUserIdPlaceholder - 1;

std::string crmHostOf(const char* crmUrl)
{
    const char* start = strstr(crmUrl, "//");
    if (start == nullptr)
        return crmUrl;
    start += 2;
    const char* end = strchr(start, '/');
    return end == nullptr ? std::string(start) : std::string(start, end - start);
}

// Each search resumes after the value just inserted, so a value is never
// searched by its own pass, while later passes do see it.
static void replaceAll(std::string& text, const char* placeholder, const std::string& value)
{
    size_t found = text.find(placeholder);
    if (found == std::string::npos)
        return;
    const size_t length = strlen(placeholder);
    std::string out;
    out.reserve(text.size() + value.size());
    size_t from = 0;
    for (; found != std::string::npos; found = text.find(placeholder, from)) {
        out.append(text, from, found - from);
        out += value;
        from = found + length;
    }
    out.append(text, from, std::string::npos);
    text.swap(out);
}

// The three passes whose values are the same for every user.
static std::string fillDaemonValues(const char* templateText, const char* crmUrl, int port)
{
    std::string text(templateText);
    char portText[16];
    snprintf(portText, sizeof portText, "%d", port);
    replaceAll(text, "%{HOST}%", crmHostOf(crmUrl));
    replaceAll(text, "%{PORT}%", portText);
    replaceAll(text, "%{CRM_URL}%", crmUrl);
    return text;
}

// Kept for the daemon's whole life, so held at its size and no more.
FilledTemplate fillTemplate(const char* templateText, const char* crmUrl, int port)
{
    FilledTemplate filled;
    filled.text = fillDaemonValues(templateText, crmUrl, port);
    filled.text.shrink_to_fit();
    // The places where replaceAll would insert the user id.
    for (size_t found = filled.text.find(kUserIdPlaceholder); found != std::string::npos;
         found = filled.text.find(kUserIdPlaceholder, found + kUserIdPlaceholderLength))
        filled.userIdAt.push_back(found);
    filled.userIdAt.shrink_to_fit();
    return filled;
}

size_t renderedLength(const FilledTemplate& filled, size_t userIdLength)
{
    size_t count = filled.userIdAt.size();
    return filled.text.size() - count * kUserIdPlaceholderLength + count * userIdLength;
}

size_t nextPieces(PieceCursor& cursor, struct iovec* out, size_t room)
{
    const FilledTemplate& filled = cursor.filled;
    size_t given = 0;
    for (; given < room && !cursor.done(); cursor.next++) {
        size_t n = cursor.next / 2;
        struct iovec piece = {const_cast<char*>(cursor.userId), cursor.userIdLength};
        if (cursor.next % 2 == 0) {
            size_t from = n == 0 ? 0 : filled.userIdAt[n - 1] + kUserIdPlaceholderLength;
            size_t to = n < filled.userIdAt.size() ? filled.userIdAt[n] : filled.text.size();
            piece = {const_cast<char*>(filled.text.data() + from), to - from};
        }
        if (piece.iov_len > 0)
            out[given++] = piece;
    }
    return given;
}
