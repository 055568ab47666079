// A notification counts as delivered only once its client has it: one whose
// client goes (before, or while, it is answered) is there for the next poll,
// once; one that cannot be delivered stays in place and is logged once.
#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_harness.h"
#include "expected_answers.h"

namespace {

std::string poll(const std::string& userId, const std::string& wait = "")
{
    return "GET /?userid=" + userId + "&xml=1&" + wait + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// An abortive close: the client's side resets the connection at once.
void resetConnection(int sock)
{
    struct linger reset = {1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(sock);
}

// Until the answer has begun to arrive: it is in the client's kernel.
void awaitReadable(int sock)
{
    struct pollfd readable = {sock, POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, 30000), 1);
}

// Reads about this much of an answer, then leaves the rest unread.
void readSome(int sock, size_t wanted)
{
    char chunk[16384];
    size_t got = 0;
    while (got < wanted) {
        ssize_t n = recv(sock, chunk, sizeof chunk, 0);
        if (n <= 0)
            return;
        got += (size_t)n;
    }
}

// Until every connection process of the daemon has ended: the client's
// connection has been dealt with, one way or the other.
void awaitNoConnections(pid_t daemon)
{
    for (int tries = 0; tries < 600 && !childrenOf(daemon).empty(); tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(childrenOf(daemon).empty());
}

int countOf(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

class Delivery : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(tree.startLong().exitStatus, 0); }
    void TearDown() override
    {
        if (tree.daemonPid() > 0) {
            EXPECT_EQ(tree.stop(), 0);
        }
    }
    // As the CRM's writer does it: a whole file renamed into place.
    void notify(const std::string& content)
    {
        std::string path = tree.notificationFile("17"), temporary = path + ".new";
        writeFile(temporary, content);
        ASSERT_EQ(rename(temporary.c_str(), path.c_str()), 0);
    }
    // A client with a small receive buffer, so that a large answer is
    // mostly still the daemon's to send when the client goes.
    int send(const std::string& request)
    {
        int sock = connectTo(tree.port);
        EXPECT_GE(sock, 0);
        int buffer = 64 * 1024;
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        EXPECT_EQ(::send(sock, request.data(), request.size(), MSG_NOSIGNAL), (ssize_t)request.size());
        return sock;
    }
    CrmTree tree;
};

// A browser's aborted fetch, a proxy's timeout, a client that gave up while
// its connection waited in the daemon's queue: each takes nothing.
TEST_F(Delivery, ACallIsKeptForTheNextPollWhenItsClientGoes)
{
    const std::string small = "ctiIncomingCall({\"from\":\"100\"});";
    const std::string large(8 * 1024 * 1024, 'c');  // far more than the socket buffers hold
    const struct {
        const char* name;
        const std::string& call;
        bool queued;  // the client goes while its connection waits to be accepted
        std::function<void(int)> go;  // given the connection, with the poll sent
    } cases[] = {
        {"resets right after its request", small, true, resetConnection},
        {"closes right after its request, reading nothing", small, true, [](int sock) { close(sock); }},
        // Its kernel has the whole answer, and acknowledged it; the client
        // never read it. A close with data unread is a reset.
        {"closes with the whole answer unread", small, false, [](int sock) {
             awaitReadable(sock);
             close(sock);
         }},
        {"resets with the whole answer unread", small, false, [](int sock) {
             awaitReadable(sock);
             resetConnection(sock);
         }},
        {"resets during the answer", large, false, [](int sock) {
             readSome(sock, 256 * 1024);
             resetConnection(sock);
         }},
        {"closes during the answer", large, false, [](int sock) {
             readSome(sock, 256 * 1024);
             close(sock);
         }},
    };
    for (const auto& c : cases) {
        notify(c.call);
        // A stopped daemon accepts nothing, as one too busy to keep up;
        // the kernel queues the connection meanwhile.
        if (c.queued)
            kill(tree.daemonPid(), SIGSTOP);
        c.go(send(poll("17")));
        if (c.queued)
            kill(tree.daemonPid(), SIGCONT);
        // Accepted in order: once this is answered, the poll's connection
        // has its process.
        EXPECT_EQ(ask(tree.port, "SELFTEST"), kSelfTestAnswer);
        awaitNoConnections(tree.daemonPid());
        std::string next = ask(tree.port, poll("17"));
        EXPECT_EQ(next.size(), httpAnswer(c.call).size()) << c.name;
        EXPECT_TRUE(next == httpAnswer(c.call)) << c.name;
        EXPECT_EQ(ask(tree.port, poll("17")), kNoNotification) << c.name;
    }
    EXPECT_EQ(tree.log(), "ZEZ-Iredid is started\n\n");
}

TEST_F(Delivery, AWaitingPollWhoseClientResetsAsTheCallComesTakesNothing)
{
    tree.notificationFile("17");
    int sock = send(poll("17", "wait=50&"));
    for (int tries = 0; tries < 200 && childrenOf(tree.daemonPid()).empty(); tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    notify("the call");
    resetConnection(sock);
    awaitNoConnections(tree.daemonPid());
    EXPECT_EQ(ask(tree.port, poll("17")), httpAnswer("the call"));
    EXPECT_EQ(ask(tree.port, poll("17")), kNoNotification);
}

TEST_F(Delivery, AnUndeliveredCallGivesWayToANewerOne)
{
    notify(std::string(8 * 1024 * 1024, 'o'));
    int sock = send(poll("17"));
    readSome(sock, 256 * 1024);  // the older call is being answered
    notify("newer");
    resetConnection(sock);
    awaitNoConnections(tree.daemonPid());
    EXPECT_EQ(ask(tree.port, poll("17")), httpAnswer("newer"));
    EXPECT_EQ(ask(tree.port, poll("17")), kNoNotification);
    EXPECT_EQ(tree.log(), "ZEZ-Iredid is started\n\n"
                          "ZEZ-Iredid: undelivered notification replaced by a newer one: "
                          "../profiles/user17/tmp/incoming_call\n");
}

TEST_F(Delivery, AFileTooLargeToAnswerStaysAndIsLoggedOnce)
{
    std::string path = tree.notificationFile("17");
    writeFile(path, "");
    ASSERT_EQ(truncate(path.c_str(), 3LL << 30), 0);  // sparse
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ask(tree.port, poll("17")), kNoNotification);
    EXPECT_TRUE(fileExists(path));
    EXPECT_EQ(tree.log(), "ZEZ-Iredid is started\n\n"
                          "ERROR: ZEZ-Iredid can't deliver notification ../profiles/user17/tmp/incoming_call: "
                          "too large to answer\n");
}

// systemd kills what is left of a service once its main process has
// exited. A slow reader's connection process still handing over a call when
// the daemon stops puts it back before the daemon exits, rather than be
// killed holding it.
TEST_F(Delivery, ACallBeingHandedOverWhenTheDaemonStopsGoesBackBeforeItExits)
{
    const std::string call(16 * 1024 * 1024, 's');
    notify(call);
    int sock = send(poll("17"));
    readSome(sock, 64 * 1024);
    std::vector<pid_t> connections = childrenOf(tree.daemonPid());
    ASSERT_EQ(connections.size(), 1u);
    pid_t daemon = tree.release();
    kill(daemon, SIGTERM);
    // Reads on, slowly: never idle long enough to be given up.
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        char chunk[4096];
        while (reading && recv(sock, chunk, sizeof chunk, MSG_DONTWAIT) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    EXPECT_EQ(CrmTree::awaitExit(daemon), 0);
    EXPECT_NE(kill(connections[0], 0), 0);  // nothing of it outlived the daemon
    reading = false;
    reader.join();
    close(sock);
    std::string path = tree.notificationFile("17");
    EXPECT_TRUE(readFile(path) == call);
}

// What the daemon's user may not touch: a root-owned file it cannot read
// (with Debian's fs.protected_hardlinks a hard link back to it is refused,
// which once left it stranded under the claim name with nothing said), and
// a user directory a root shell made, where it cannot take the file. Either
// stays where it is and is said once, however often it is polled.
TEST(DeliveryAsAnotherUser, WhatTheDaemonMayNotTouchStaysAndIsLoggedOnce)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to write root-owned files and run the daemon as nobody";
    struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "needs the system user nobody";
    CrmTree tree;
    tree.runAs = nobody->pw_uid;
    tree.runAsGroup = nobody->pw_gid;
    std::string unreadable = tree.notificationFile("17"), untakable = tree.notificationFile("18");
    std::string owner = std::to_string(nobody->pw_uid) + ":" + std::to_string(nobody->pw_gid);
    ASSERT_EQ(system(("chmod 755 '" + tree.root.path() + "' && chown -R " + owner + " '" + tree.root / "logs" + "' '"
                      + tree.root / "tmp" + "' '" + tree.root / "profiles" + "' '" + tree.root / "sanitizer" + "'")
                         .c_str()),
              0);
    writeFile(unreadable, "root's call");
    ASSERT_EQ(chmod(unreadable.c_str(), 0600), 0);
    ASSERT_EQ(chown((tree.root / "profiles/user18/tmp").c_str(), 0, 0), 0);  // 0755, root's
    writeFile(untakable, "a call in root's directory");
    ASSERT_EQ(tree.startLong().exitStatus, 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(ask(tree.port, poll("17")), kNoNotification);
        EXPECT_EQ(ask(tree.port, poll("18")), kNoNotification);
    }
    EXPECT_EQ(readFile(unreadable), "root's call");
    EXPECT_EQ(readFile(untakable), "a call in root's directory");
    for (const char* userId : {"17", "18"})
        EXPECT_EQ(countOf(tree.log(), std::string("ERROR: ZEZ-Iredid can't deliver notification ../profiles/user") + userId
                                          + "/tmp/incoming_call: Permission denied\n"),
                  1)
            << userId;
    EXPECT_EQ(countOf(tree.log(), "ERROR"), 2) << tree.log();
    EXPECT_EQ(tree.stop(), 0);
}

}  // namespace
