/*
 * Compares the daemon's template code with the reference. fillTemplate fills every placeholder
 * except %{USER_ID}%, noting each user id position in userIdAt. A PieceCursor then hands out
 * stretches of the filled text and the user id as iovecs, which the tests join at several batch
 * sizes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "service/template.h"
#include "template_reference.h"

namespace {

// The rendering as a connection process sends it: the pieces, taken room at
// a time.
std::string joinPieces(const FilledTemplate& filled, const char* userId, size_t room)
{
    PieceCursor cursor{filled, userId, strlen(userId)};
    std::vector<struct iovec> batch(room);
    std::string text;
    while (!cursor.done()) {
        // nextPieces writes at most room entries and returns the count; every piece must be
        // non-empty.
        size_t count = nextPieces(cursor, batch.data(), room);
        for (size_t i = 0; i < count; i++) {
            EXPECT_GT(batch[i].iov_len, 0u);
            text.append((const char*)batch[i].iov_base, batch[i].iov_len);
        }
    }
    return text;
}

TEST(Template, CrmHostTable)
{
    const struct {
        const char* url;
        const char* host;
    } cases[] = {
        {"http://10.0.0.5:81/crm/", "10.0.0.5:81"},
        {"https://crm.example", "crm.example"},
        {"crm.local/app", "crm.local/app"},
        {"", ""},
        {"//x/y", "x"},
        {"http://", ""},
    };
    // Both host rules must agree; without "//" the whole string is the host.
    for (const auto& c : cases) {
        EXPECT_EQ(crmHostOf(c.url), c.host) << c.url;
        EXPECT_EQ(referenceHost(c.url), c.host) << c.url;
    }
}

TEST(Template, RenderTable)
{
    const char* url = "http://10.0.0.5:81/crm/";
    const struct {
        const char* tpl;
        const char* crmUrl;
        int port;
        const char* userId;
        const char* expected;
    } cases[] = {
        {"no placeholders at all\n", url, 5050, "17", "no placeholders at all\n"},
        {"", url, 5050, "17", ""},
        {"host=%{HOST}% port=%{PORT}% user=%{USER_ID}%", url, 5050, "17", "host=10.0.0.5:81 port=5050 user=17"},
        {"%{CRM_URL}%", url, 5050, "17", "http://10.0.0.5:81/crm/"},
        {"[%{HOST}%][%{CRM_URL}%]", "", 5050, "17", "[][]"},
        {"[%{USER_ID}%]", url, 5050, "", "[]"},
        {"%{host}% %{NAME}% %{Port}%", url, 5050, "17", "%{host}% %{NAME}% %{Port}%"},
        {"end %{PORT", url, 5050, "17", "end %{PORT"},
        {"%{PORT}%%{PORT}%", url, 5050, "17", "50505050"},
        {"%{PORT}%%{HOST}%%{PORT}%", url, 1, "17", "110.0.0.5:811"},
        // A value is searched by later passes, never by its own.
        {"%{CRM_URL}%", "http://h/?u=%{USER_ID}%", 5050, "17", "http://h/?u=17"},
        {"%{USER_ID}%", url, 5050, "%{HOST}%", "%{HOST}%"},
        {"%{USER_ID}%", url, 5050, "a%{USER_ID}%b", "a%{USER_ID}%b"},
        {"%{HOST}%", "http://%{HOST}%/", 5050, "17", "%{HOST}%"},
        {"%{%{PORT}%}%", url, 5050, "17", "%{5050}%"},
        // An inserted value can complete a placeholder begun in the text.
        {"%{%{HOST}%", "http://USER_ID}%/", 5050, "17", "17"},
        {"%{USER_%{CRM_URL}%", "ID}%", 5050, "17", "17"},
        {"%{USER_ID}%{USER_ID}%", url, 5050, "17", "17{USER_ID}%"},
        {"\xff\x01 %{USER_ID}%", url, 5050, "\xfe", "\xff\x01 \xfe"},
    };
    // The reference, and the daemon's rendering in pieces, each against the
    // text expected.
    for (const auto& c : cases) {
        auto text = renderTemplate(c.tpl, c.crmUrl, c.port, c.userId);
        ASSERT_TRUE(text.has_value()) << c.tpl;
        EXPECT_EQ(*text, c.expected) << c.tpl;
        FilledTemplate filled = fillTemplate(c.tpl, c.crmUrl, c.port);
        // The predicted length for this user id length must match the expected text before any
        // piece is taken.
        EXPECT_EQ(renderedLength(filled, strlen(c.userId)), strlen(c.expected)) << c.tpl;
        // Rooms of 1 and 2 spread each rendering over many calls, so the cursor must resume
        // correctly between batches.
        for (size_t room : {1, 2, 64})
            EXPECT_EQ(joinPieces(filled, c.userId, room), c.expected) << c.tpl << " room " << room;
    }
}

TEST(Template, PiecesAreStretchesOfTheFilledTextAndTheUserId)
{
    std::string tpl, expected, expectedEmpty;
    for (int i = 0; i < 100; i++) {
        tpl += "<%{USER_ID}%|%{PORT}%>";
        expected += "<abc|5050>";
        expectedEmpty += "<|5050>";
    }
    const char* userId = "abc";
    FilledTemplate filled = fillTemplate(tpl.c_str(), "http://h/", 5050);
    // There is one slot per %{USER_ID}%, and the pieces far outnumber a 64-entry batch.
    EXPECT_EQ(filled.userIdAt.size(), 100u);
    EXPECT_EQ(joinPieces(filled, userId, 64), expected);
    // With an empty user id, the user id slots must add no zero-length pieces.
    EXPECT_EQ(joinPieces(filled, "", 64), expectedEmpty);
    // Nothing is copied: every piece is the user id or lies in the text.
    PieceCursor cursor{filled, userId, 3};
    struct iovec batch[64];
    const char* text = filled.text.data();
    while (!cursor.done()) {
        size_t count = nextPieces(cursor, batch, 64);
        for (size_t i = 0; i < count; i++) {
            const char* piece = (const char*)batch[i].iov_base;
            // A piece is either the caller's userId pointer itself or a stretch inside
            // filled.text, so nothing is copied.
            EXPECT_TRUE(piece == userId || (piece >= text && piece + batch[i].iov_len <= text + filled.text.size()));
        }
    }
}

// Any null input gives nullopt, while empty strings are valid and give empty text.
TEST(Template, AbsentInputGivesNothingButEmptyTemplateGivesEmptyText)
{
    EXPECT_FALSE(renderTemplate(nullptr, "", 1, "1").has_value());
    EXPECT_FALSE(renderTemplate("x", nullptr, 1, "1").has_value());
    EXPECT_FALSE(renderTemplate("x", "", 1, nullptr).has_value());
    auto empty = renderTemplate("", "", 1, "");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, "");
}

}  // namespace
