#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "service/notification.h"
#include "service/request.h"
#include "service/template.h"

#include "expected_answers.h"
#include "test_support.h"

namespace {

const FilledTemplate kTemplate = fillTemplate("[%{USER_ID}%|%{HOST}%|%{PORT}%]", "http://crm.example:81/crm/", 5050);

// Sends request over a connected socket pair, lets handleRequest answer on
// the other end and returns everything the client receives, read as it comes.
// A small send buffer makes the answer go out in many parts.
std::string ask(const std::string& request, const std::string& profilesDir, FILE* log = nullptr,
                const FilledTemplate& filled = kTemplate, int sendBuffer = 0)
{
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    if (sendBuffer > 0) {
        EXPECT_EQ(setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    }
    EXPECT_EQ(send(ends[0], request.data(), request.size(), 0), (ssize_t)request.size());
    if (request.empty())
        shutdown(ends[0], SHUT_WR);
    std::string answer;
    std::thread client([&] {
        char chunk[4096];
        ssize_t got;
        while ((got = recv(ends[0], chunk, sizeof chunk, 0)) > 0)
            answer.append(chunk, (size_t)got);
    });
    // A notification answered is deleted once the client has read it all,
    // as the connection process does on the client's acknowledgement.
    bool answered = handleRequest(ends[1], log, profilesDir.c_str(), &filled);
    close(ends[1]);
    client.join();
    settleClaim(answered, log);
    close(ends[0]);
    return answer;
}

// head, then spaces, then tail: length bytes in all.
std::string padded(const std::string& head, size_t length, const std::string& tail)
{
    return head + std::string(length - head.size() - tail.size(), ' ') + tail;
}

TEST(Request, AnswerTable)
{
    TempDir profiles;
    const struct {
        std::string request;
        std::string answer;
    } cases[] = {
        {"TERM", "OK"},  // logged to no log at all: ask() passes none
        {"TERM\n", "ICNUYR"},
        {"GET /TERM HTTP/1.1\r\n\r\n", "ICNUYR"},
        {"", "ICNUYR"},
        {"GET / HTTP/1.1\r\n\r\n", "ICNUYR"},
        {"GET /?SELFTEST HTTP/1.1\r\n\r\n", kSelfTestAnswer},
        {"GET /?userid=17&xml=1&SELFTEST HTTP/1.1\r\n\r\n", kSelfTestAnswer},
        {"GET /?userid=17&xml=1& HTTP/1.1\r\nHost: x\r\n\r\n", kNoNotification},
        {"GET /?userid=17&xml=1 HTTP/1.1\r\n\r\n", httpAnswer("[17|crm.example:81|5050]")},
        {"GET /?userid=17 HTTP/1.1\r\n\r\n", "ICNUYR"},
        {"GET /?userid=17 HTTP/1.1\r\nCookie: a&b\r\n\r\n",
         httpAnswer("[17 HTTP/1.1\r\nCookie: a|crm.example:81|5050]")},
        {"userid=1&userid=2&", httpAnswer("[1|crm.example:81|5050]")},
        {"myuserid=5&", httpAnswer("[5|crm.example:81|5050]")},
        {"userid=&", httpAnswer("[|crm.example:81|5050]")},
        {"userid=%41&", httpAnswer("[%41|crm.example:81|5050]")},
        {std::string("userid=1\0&", 10), "ICNUYR"},
        // One read takes 4096 bytes: a field's '&' at the last of them counts,
        // one just beyond does not.
        {padded("userid=9&", 4096, "&"), httpAnswer("[9|crm.example:81|5050]")},
        {padded("GET /?", 4096, "userid=1&"), httpAnswer("[1|crm.example:81|5050]")},
        {padded("GET /?", 4097, "userid=1&"), "ICNUYR"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ask(c.request, profiles.path() + "/"), c.answer) << c.request;
}

TEST(Request, LargeTemplateAnswerGoesOutInPartsWhole)
{
    // Far more than the send buffer, and far more pieces than one batch:
    // sends end inside pieces, and each resumes where the last one ended.
    std::string tpl, expected;
    for (int i = 0; i < 2000; i++) {
        tpl += "%{USER_ID}%:" + std::string(i % 300, 'x') + "%{PORT}%;";
        expected += "42:" + std::string(i % 300, 'x') + "5050;";
    }
    FilledTemplate filled = fillTemplate(tpl.c_str(), "http://crm.example:81/crm/", 5050);
    TempDir profiles;
    std::string answer = ask("userid=42&", profiles.path(), nullptr, filled, 4096);
    EXPECT_EQ(answer.size(), httpAnswer(expected).size());
    EXPECT_TRUE(answer == httpAnswer(expected));
}

TEST(Request, ClassifyTable)
{
    const struct {
        std::string text;
        RequestKind kind;
        const char* userId;  // null: none
        const char* xml;
        int waitSeconds = 0;
    } cases[] = {
        {"TERM", RequestKind::Stop, nullptr, nullptr},
        {"TERM\n", RequestKind::Unknown, nullptr, nullptr},
        {"userid=17&xml=1&SELFTEST", RequestKind::SelfTest, nullptr, nullptr},
        {"userid=17&", RequestKind::Template, "17", nullptr},
        {"userid=17", RequestKind::Unknown, nullptr, nullptr},
        {"USERID=1&", RequestKind::Unknown, nullptr, nullptr},
        {"a userid=&", RequestKind::Template, "", nullptr},
        {"xuserid=1&userid=2&", RequestKind::Template, "1", nullptr},
        {"userid=a b\r\nc&", RequestKind::Template, "a b\r\nc", nullptr},
        {"userid=17&xml=1", RequestKind::Template, "17", nullptr},
        {"userid=17&xml=&", RequestKind::Notification, "17", ""},
        {"xml=1&userid=17&", RequestKind::Notification, "17", "1"},
        // One field inside the other's value: both end at the same '&', and
        // ending one in place must not shorten the other.
        {"userid=xml=1&", RequestKind::Notification, "xml=1", "1"},
        {"xml=userid=5&", RequestKind::Notification, "5", "userid=5"},
        // A wait is whole seconds in digits alone, at most 50; anything else
        // is a plain poll, and only a notification query waits.
        {"userid=17&xml=1&wait=25&n=3", RequestKind::Notification, "17", "1", 25},
        {"wait=7&userid=17&xml=1&", RequestKind::Notification, "17", "1", 7},
        {"userid=17&xml=1&wait=50&", RequestKind::Notification, "17", "1", 50},
        {"userid=17&xml=1&wait=51&", RequestKind::Notification, "17", "1", 50},
        {"userid=17&xml=1&wait=99999999999999999999999&", RequestKind::Notification, "17", "1", 50},
        {"userid=17&xml=1&wait=007&", RequestKind::Notification, "17", "1", 7},
        {"userid=17&xml=1&wait=0&", RequestKind::Notification, "17", "1", 0},
        {"userid=17&xml=1&wait=&", RequestKind::Notification, "17", "1", 0},
        {"userid=17&xml=1&wait=-5&", RequestKind::Notification, "17", "1", 0},
        {"userid=17&xml=1&wait=+5&", RequestKind::Notification, "17", "1", 0},
        {"userid=17&xml=1&wait= 5&", RequestKind::Notification, "17", "1", 0},
        {"userid=17&xml=1&wait=5s&", RequestKind::Notification, "17", "1", 0},
        {"userid=17&xml=1&wait=5", RequestKind::Notification, "17", "1", 0},
        {"userid=17&wait=5&", RequestKind::Template, "17", nullptr, 0},
        {"userid=17&xml=1&wait=5&SELFTEST", RequestKind::SelfTest, nullptr, nullptr, 0},
        // Inside another field's value, as every field may be.
        {"userid=wait=5&xml=1&", RequestKind::Notification, "wait=5", "1", 5},
        // A scrape starts the request and names no user; anything with a
        // user id, or the self-test, is what it always was.
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", RequestKind::Metrics, nullptr, nullptr},
        {"GET /metrics?name[]=x HTTP/1.0\r\n", RequestKind::Metrics, nullptr, nullptr},
        {"GET /metrics", RequestKind::Metrics, nullptr, nullptr},
        {"GET /metrics\n", RequestKind::Metrics, nullptr, nullptr},
        {"GET /metricsx HTTP/1.1\r\n", RequestKind::Unknown, nullptr, nullptr},
        {"GET /metrics/ HTTP/1.1\r\n", RequestKind::Unknown, nullptr, nullptr},
        {" GET /metrics HTTP/1.1\r\n", RequestKind::Unknown, nullptr, nullptr},
        {"HEAD /metrics HTTP/1.1\r\n", RequestKind::Unknown, nullptr, nullptr},
        {"POST / HTTP/1.1\r\n\r\nGET /metrics ", RequestKind::Unknown, nullptr, nullptr},
        {"GET /metrics?userid=17& HTTP/1.1\r\n", RequestKind::Template, "17", nullptr},
        {"GET /metrics?SELFTEST HTTP/1.1\r\n", RequestKind::SelfTest, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<char> text(c.text.begin(), c.text.end());
        text.push_back('\0');
        Request request = classifyRequest(text.data());
        EXPECT_EQ(request.kind, c.kind) << c.text;
        EXPECT_EQ(request.userId != nullptr ? std::string(request.userId) : "(none)",
                  c.userId != nullptr ? c.userId : "(none)")
            << c.text;
        EXPECT_EQ(request.xml != nullptr ? std::string(request.xml) : "(none)", c.xml != nullptr ? c.xml : "(none)")
            << c.text;
        EXPECT_EQ(request.waitSeconds, c.waitSeconds) << c.text;
    }
}

TEST(Request, StopCommandIsLoggedAndFlushed)
{
    TempDir dir;
    FILE* log = fopen((dir / "zez_iredid.log").c_str(), "w");
    EXPECT_EQ(ask("TERM", dir.path(), log), "OK");
    EXPECT_EQ(readFile(dir / "zez_iredid.log"), "ZEZ-Iredid: Got TERM signal over TCP\n");
    EXPECT_EQ(ask("TERM\n", dir.path(), log), "ICNUYR");
    EXPECT_EQ(ask("GET /?userid=17&xml=1& HTTP/1.1\r\n", dir.path(), log), kNoNotification);
    fclose(log);
    EXPECT_EQ(readFile(dir / "zez_iredid.log"), "ZEZ-Iredid: Got TERM signal over TCP\n");
}

TEST(Request, DebugFlagLogsTheFields)
{
    TempDir dir;
    std::string path = dir / "zez_iredid.log";
    // The flag cannot be cleared again, so it is set in a child.
    EXPECT_EXIT(
        {
            FILE* log = fopen(path.c_str(), "w");
            enableDebug();
            ask("GET /?userid=17 HTTP/1.1\r\nA: &", dir.path(), log);
            ask("GET /?userid=18&xml=1& HTTP/1.1\r\n", dir.path(), log);
            ask("GET /?SELFTEST&userid=19& HTTP/1.1\r\n", dir.path(), log);
            fclose(log);
            exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(readFile(path), "userid: 17 HTTP/1.1\r\nA: \nxml: (null)\nuserid: 18\nxml: 1\n");
}

class Notification : public testing::Test {
protected:
    void SetUp() override { makeDirs(profiles / "user17/tmp"); }
    std::string file() const { return profiles / "user17/tmp/incoming_call"; }
    std::string claim() const
    {
        char name[PATH_MAX];
        EXPECT_TRUE(claimPathFor(name, file().c_str()));
        return name;
    }
    // The names in the user's directory, sorted, so nothing left over hides.
    std::string listing() const
    {
        std::string names;
        for (const auto& entry : std::filesystem::directory_iterator(profiles / "user17/tmp"))
            names += (names.empty() ? "" : " ") + entry.path().filename().string();
        return names;
    }
    std::string poll(const char* userId = "17")
    {
        return ask(std::string("GET /?userid=") + userId + "&xml=1& HTTP/1.1\r\n\r\n", profiles.path() + "/");
    }
    TempDir profiles;
};

TEST_F(Notification, FileStatesTable)
{
    const struct {
        const char* name;
        std::string content;  // written as the user's file
        std::string answer;
        bool stays;
    } cases[] = {
        {"content", "abc", httpAnswer("abc"), false},
        {"zero byte first", std::string("\0abc", 4), httpAnswer(""), false},
        {"zero byte inside", std::string("ab\0c", 4), httpAnswer("ab"), false},
        {"binary and line ends", "<call/>\r\n\xff", httpAnswer("<call/>\r\n\xff"), false},
        {"empty", "", "", true},
    };
    for (const auto& c : cases) {
        writeFile(file(), c.content);
        EXPECT_EQ(poll(), c.answer) << c.name;
        EXPECT_EQ(listing(), c.stays ? "incoming_call" : "") << c.name;
        unlink(file().c_str());
    }
    EXPECT_EQ(poll(), kNoNotification);
    EXPECT_EQ(poll("42"), kNoNotification);  // no such user directory
}

TEST_F(Notification, DeliveredOnceThenZero)
{
    writeFile(file(), "abc");
    EXPECT_EQ(poll(), httpAnswer("abc"));
    EXPECT_EQ(poll(), kNoNotification);
}

TEST_F(Notification, OnlyARegularFileReachedDirectlyIsServed)
{
    // A directory, a FIFO without a writer (which must not hang the poll) and
    // a symbolic link to another file's content all answer "0" and stay.
    const struct {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"directory", [&] { makeDirs(file()); }},
        {"fifo", [&] { ASSERT_EQ(mkfifo(file().c_str(), 0600), 0); }},
        {"symlink", [&] {
             writeFile(profiles / "secret", "secret");
             ASSERT_EQ(symlink((profiles / "secret").c_str(), file().c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        c.plant();
        EXPECT_EQ(poll(), kNoNotification) << c.name;
        EXPECT_EQ(listing(), "incoming_call") << c.name;  // nothing was moved
        ASSERT_EQ(system(("rm -rf '" + file() + "'").c_str()), 0);
    }
    EXPECT_EQ(readFile(profiles / "secret"), "secret");
}

TEST_F(Notification, ClaimNameIsBesideTheFileAndOwnToThisProcess)
{
    std::string name = claim();
    std::string dir = profiles / "user17/tmp/";
    EXPECT_EQ(name.rfind(dir + ".incoming_call.taken.", 0), 0u) << name;
    // ...<host>.<pid>.<16 hex digits of this process's own tag>
    std::string pid = "." + std::to_string(getpid()) + ".";
    ASSERT_GT(name.size(), 16 + pid.size());
    EXPECT_EQ(name.substr(name.size() - 16 - pid.size(), pid.size()), pid) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", name.size() - 16), std::string::npos) << name;
    EXPECT_EQ(claim(), name);  // the same for every claim of the process
    EXPECT_EQ(name.find('/', dir.size()), std::string::npos) << name;

    char tooLong[PATH_MAX];
    EXPECT_FALSE(claimPathFor(tooLong, (std::string(PATH_MAX - 20, 'd') + "/incoming_call").c_str()));
}

// What a poll finds once it has renamed the user's file to its claim name:
// what it took, and what is left for the next poll. Something else may have
// been swapped in between its look and its rename, and a writer may have
// renamed a newer notification into place meanwhile.
TEST_F(Notification, ClaimedFileStatesTable)
{
    writeFile(profiles / "secret", "secret");
    const struct {
        const char* name;
        std::function<void(const std::string&)> plant;  // at the claim name
        const char* newer;                                // then renamed into place, if any
        Pending state;
        std::string content, listing, nextPoll;
    } cases[] = {
        {"content", [](const std::string& at) { writeFile(at, "abc"); }, nullptr, Pending::Content, "abc", "",
         kNoNotification},
        {"content, newer in place", [](const std::string& at) { writeFile(at, "abc"); }, "def", Pending::Content,
         "abc", "incoming_call", httpAnswer("def")},
        {"empty: back in place", [](const std::string& at) { writeFile(at, ""); }, nullptr, Pending::Empty, "",
         "incoming_call", ""},
        {"empty, newer in place: dropped", [](const std::string& at) { writeFile(at, ""); }, "def", Pending::Empty,
         "", "incoming_call", httpAnswer("def")},
        {"fifo: back in place", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, nullptr,
         Pending::None, "", "incoming_call", kNoNotification},
        {"symlink: back in place",
         [&](const std::string& at) { ASSERT_EQ(symlink((profiles / "secret").c_str(), at.c_str()), 0); }, nullptr,
         Pending::None, "", "incoming_call", kNoNotification},
    };
    for (const auto& c : cases) {
        c.plant(claim());
        if (c.newer != nullptr)
            writeFile(file(), c.newer);
        ::Notification took = takeClaimed(file().c_str(), claim().c_str(), nullptr);
        EXPECT_EQ(took.state, c.state) << c.name;
        EXPECT_EQ(took.content != nullptr ? std::string(took.content) : "", c.content) << c.name;
        free(took.content);
        settleClaim(true, nullptr);
        EXPECT_EQ(listing(), c.listing) << c.name;
        EXPECT_EQ(poll(), c.nextPoll) << c.name;
        ASSERT_EQ(system(("rm -rf '" + profiles / "user17/tmp" + "'").c_str()), 0);
        makeDirs(profiles / "user17/tmp");
    }
    EXPECT_EQ(readFile(profiles / "secret"), "secret");
}

TEST_F(Notification, ClaimLeftByAKilledPollIsNeverServed)
{
    // A poll killed between its claim and its delete: the notification
    // counted as delivered then, and later ones still come through.
    std::string stale = profiles / "user17/tmp/.incoming_call.taken.otherhost.4242";
    writeFile(stale, "stale");
    EXPECT_EQ(poll(), kNoNotification);
    writeFile(file(), "new");
    EXPECT_EQ(poll(), httpAnswer("new"));
    EXPECT_EQ(poll(), kNoNotification);
    EXPECT_EQ(readFile(stale), "stale");
}

TEST_F(Notification, UserIdWithSlashNeverTouchesTheDisk)
{
    // "17/../x" would lead to <profiles>x/tmp/incoming_call.
    makeDirs(profiles / "x/tmp");
    writeFile(profiles / "x/tmp/incoming_call", "someone else's");
    EXPECT_EQ(poll("17/../x"), kNoNotification);
    EXPECT_EQ(readFile(profiles / "x/tmp/incoming_call"), "someone else's");
    // As template text a '/' is harmless.
    EXPECT_EQ(ask("userid=a/b&", profiles.path()), httpAnswer("[a/b|crm.example:81|5050]"));
}

TEST_F(Notification, ProfilesDirectoryIsUsedWithoutAddingASeparator)
{
    makeDirs(profiles / "pre-user17/tmp");
    writeFile(profiles / "pre-user17/tmp/incoming_call", "glued");
    EXPECT_EQ(ask("userid=17&xml=&", profiles / "pre-"), httpAnswer("glued"));
}

TEST_F(Notification, EmptyUserIdNamesTheBareUserDirectory)
{
    makeDirs(profiles / "user/tmp");
    writeFile(profiles / "user/tmp/incoming_call", "nobody's");
    EXPECT_EQ(ask("userid=&xml=&", profiles.path() + "/"), httpAnswer("nobody's"));
}

}  // namespace
