// Notification queries that wait for a call, through the real daemon. No
// figure is judged here: a query that must not be answered yet is checked to
// be still open (a loaded machine only makes answers later), and one that
// must end does so long before the 50 s wait that a fault would leave it to,
// within ceilings that only such a fault reaches.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "daemon_harness.h"
#include "expected_answers.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string poll(const std::string& userId, const std::string& wait)
{
    return "GET /?userid=" + userId + "&xml=1&" + wait + "n=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Connects and sends the request; the answer is read later.
int sendQuery(int port, const std::string& request)
{
    int sock = connectTo(port);
    EXPECT_GE(sock, 0);
    if (sock >= 0) {
        EXPECT_EQ(send(sock, request.data(), request.size(), MSG_NOSIGNAL), (ssize_t)request.size());
    }
    return sock;
}

// Everything the daemon sends until it closes, or until timeoutSeconds have
// passed with the connection still open ("(still open)" is appended then).
std::string readAnswer(int sock, double timeoutSeconds, size_t pauseEvery = 0)
{
    std::string answer;
    auto start = Clock::now();
    for (;;) {
        int left = (int)((timeoutSeconds - secondsSince(start)) * 1000);
        struct pollfd ready = {sock, POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, left) != 1)
            return answer + "(still open)";
        char chunk[65536];
        ssize_t got = recv(sock, chunk, sizeof chunk, 0);
        if (got <= 0)
            return answer;
        answer.append(chunk, (size_t)got);
        if (pauseEvery > 0 && answer.size() % pauseEvery < (size_t)got)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool answeredWithin(int sock, double seconds)
{
    struct pollfd ready = {sock, POLLIN, 0};
    return poll(&ready, 1, (int)(seconds * 1000)) == 1;
}

// As the CRM's writer does it: a whole file renamed into place.
void notify(const CrmTree& tree, const std::string& userId, const std::string& content)
{
    std::string path = tree.notificationFile(userId), temporary = path + ".new";
    writeFile(temporary, content);
    ASSERT_EQ(rename(temporary.c_str(), path.c_str()), 0);
}

// Until the daemon has forked for every connection made so far and each of
// them is past its first look: a connection process that has the query.
void awaitWaiters(pid_t daemon, size_t count)
{
    for (int tries = 0; tries < 200 && childrenOf(daemon).size() < count; tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_GE(childrenOf(daemon).size(), count);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// How long a test gives an answer that must come before the 50 s wait
// would end: far more than any machine needs, far less than the wait.
const double kAnswerCeiling = 30;

// The daemon of each test, started on a fresh tree and stopped after it.
class Wait : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(tree.startLong().exitStatus, 0); }
    void TearDown() override
    {
        if (tree.daemonPid() > 0) {
            EXPECT_EQ(tree.stop(), 0);
        }
    }

    // A query sent, and its connection process past its first look.
    int waitingQuery(const std::string& userId, const std::string& wait)
    {
        size_t waiting = childrenOf(tree.daemonPid()).size() + 1;
        int sock = sendQuery(tree.port, poll(userId, wait));
        awaitWaiters(tree.daemonPid(), waiting);
        return sock;
    }

    CrmTree tree;
};

TEST_F(Wait, ANotificationWrittenDuringTheWaitEndsIt)
{
    tree.notificationFile("17");  // the user's directory is there, the file not yet
    int sock = waitingQuery("17", "wait=50&");
    EXPECT_FALSE(answeredWithin(sock, 1.0));
    notify(tree, "17", "ctiIncomingCall({\"from\":\"100\"});");
    EXPECT_EQ(readAnswer(sock, kAnswerCeiling), httpAnswer("ctiIncomingCall({\"from\":\"100\"});"));
    close(sock);
    EXPECT_FALSE(fileExists(tree.notificationFile("17")));
    EXPECT_EQ(ask(tree.port, poll("17", "")), kNoNotification);
}

TEST_F(Wait, ANotificationAlreadyThereIsAnsweredAtOnce)
{
    notify(tree, "17", "first");
    int sock = sendQuery(tree.port, poll("17", "wait=50&"));
    EXPECT_EQ(readAnswer(sock, kAnswerCeiling), httpAnswer("first"));
    close(sock);
}

TEST_F(Wait, AUserDirectoryMadeDuringTheWaitIsLookedInto)
{
    // A new agent's first call: the writer makes the user's directories as it
    // writes. The wait watches the nearest directory on the way meanwhile.
    int sock = waitingQuery("23", "wait=50&");
    makeDirs(tree.root / "profiles/user23");
    notify(tree, "23", "late");
    EXPECT_EQ(readAnswer(sock, kAnswerCeiling), httpAnswer("late"));
    close(sock);
}

TEST_F(Wait, AChangeNoWatchSeesIsFoundByTheWaitsOwnLook)
{
    // As another host's write onto a shared profiles directory: nothing is
    // made or renamed in the watched directory, the file is filled in place.
    std::string path = tree.notificationFile("17");
    writeFile(path, "");  // an empty file is no notification yet
    int sock = waitingQuery("17", "wait=50&");
    FILE* file = fopen(path.c_str(), "r+");
    ASSERT_NE(file, nullptr);
    fputs("filled in place", file);
    fclose(file);
    EXPECT_EQ(readAnswer(sock, kAnswerCeiling), httpAnswer("filled in place"));
    close(sock);
}

TEST_F(Wait, NothingComingIsAnsweredZeroWhenTheTimeIsUp)
{
    int sock = waitingQuery("17", "wait=3&");
    EXPECT_FALSE(answeredWithin(sock, 2.0));  // not before its time
    EXPECT_EQ(readAnswer(sock, kAnswerCeiling), kNoNotification);
    close(sock);
}

TEST_F(Wait, OfTwoWaitersForOneAgentExactlyOneGetsEachCall)
{
    tree.notificationFile("17");
    int socks[2] = {waitingQuery("17", "wait=50&"), waitingQuery("17", "wait=50&")};

    notify(tree, "17", "call one");
    struct pollfd ready[2] = {{socks[0], POLLIN, 0}, {socks[1], POLLIN, 0}};
    ASSERT_EQ(::poll(ready, 2, (int)(kAnswerCeiling * 1000)), 1);  // one answer, not two
    int first = (ready[0].revents & POLLIN) ? 0 : 1;
    EXPECT_EQ(readAnswer(socks[first], kAnswerCeiling), httpAnswer("call one"));
    // The other is still waiting, and the next call is its own.
    EXPECT_FALSE(answeredWithin(socks[1 - first], 1.0));
    notify(tree, "17", "call two");
    EXPECT_EQ(readAnswer(socks[1 - first], kAnswerCeiling), httpAnswer("call two"));
    close(socks[0]);
    close(socks[1]);
}

TEST_F(Wait, AClientThatGoesAwayEndsItsWaitAndTakesNothing)
{
    tree.notificationFile("17");
    pid_t daemon = tree.daemonPid();
    close(waitingQuery("17", "wait=50&"));
    // Its connection process ends with the close, long before its wait.
    for (int tries = 0; tries < kAnswerCeiling * 20 && !childrenOf(daemon).empty(); tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(childrenOf(daemon).empty());
    notify(tree, "17", "for the next poll");
    EXPECT_EQ(ask(tree.port, poll("17", "")), httpAnswer("for the next poll"));
}

// User and system CPU time of a process, in clock ticks; -1 when it is gone.
long cpuTicks(pid_t pid)
{
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return -1;
    // Fields after the command: state is the 3rd field, utime the 14th, stime the 15th.
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long ticks = 0;
    for (int n = 3; n <= 15 && fields >> field; n++)
        if (n >= 14)
            ticks += std::stol(field);
    return ticks;
}

TEST_F(Wait, ANotificationThatCannotBeDeliveredIsNotChasedRoundAndRound)
{
    // Too large to answer: each try puts it back, which changes the directory
    // the wait watches. The wait must not spin on its own changes; the file
    // stays for the CRM to deal with, and the answer is "0" as for a plain poll.
    std::string path = tree.notificationFile("17");
    writeFile(path, "");
    ASSERT_EQ(truncate(path.c_str(), 3LL << 30), 0);  // sparse
    int sock = waitingQuery("17", "wait=6&");
    std::vector<pid_t> waiting = childrenOf(tree.daemonPid());
    ASSERT_EQ(waiting.size(), 1u);
    long before = cpuTicks(waiting[0]);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long after = cpuTicks(waiting[0]);
    ASSERT_GE(before, 0);
    ASSERT_GE(after, 0);
    // A count of work, not a time: spinning takes most of a core for the 3 s
    // (some 300 ticks at 100 a second, and still over a second's worth on a
    // loaded machine), a sleeping wait next to nothing.
    EXPECT_LT(after - before, sysconf(_SC_CLK_TCK));
    EXPECT_EQ(readAnswer(sock, kAnswerCeiling), kNoNotification);
    close(sock);
    EXPECT_TRUE(fileExists(path));
}

TEST_F(Wait, FieldsThatAskForNoWaitAreAPlainPoll)
{
    // Read as a wait, any of these would hold the poll for 50 s, past the
    // ceiling; read as none, it is answered at once.
    tree.notificationFile("17");
    const char* fields[] = {"",         "wait=&",    "wait=0&",    "wait=000&", "wait=fifty&",
                            "wait=-50&", "wait=+50&", "wait= 50&", "wait=50s&", "wait=50"};
    for (const char* field : fields) {
        int sock = sendQuery(tree.port, poll("17", field));
        EXPECT_EQ(readAnswer(sock, kAnswerCeiling), kNoNotification) << field;
        close(sock);
    }
}

TEST_F(Wait, AHugeValueWaitsNoLongerThanTheConnectionAllows)
{
    // Counted as 50 s: still open well into the wait, then the answer "0".
    // Uncapped, the 60 s lifetime would end the process with no answer.
    int sock = sendQuery(tree.port, poll("17", "wait=99999999999999999999&"));
    EXPECT_FALSE(answeredWithin(sock, 40));
    EXPECT_EQ(readAnswer(sock, kAnswerCeiling), kNoNotification);
    close(sock);
}

TEST_F(Wait, ALargeCallAfterALongWaitReachesASlowReaderWhole)
{
    // The wait outlasts the 10 s a client has to close after its answer; the
    // connection's end must be counted from the answer, not cut into it.
    tree.notificationFile("17");
    int sock = waitingQuery("17", "wait=45&");
    std::this_thread::sleep_for(std::chrono::seconds(12));
    std::string body(4 * 1024 * 1024, 'c');
    notify(tree, "17", body);
    std::string answer = readAnswer(sock, 40, 256 * 1024);
    EXPECT_EQ(answer.size(), httpAnswer(body).size());
    EXPECT_TRUE(answer == httpAnswer(body));
    close(sock);
}

// systemd kills whatever is left of a service once its main process has
// exited: a waiting query must end before that, not after, and so must the
// connection of the stop command itself.
TEST_F(Wait, AWaitEndsAsTheDaemonStopsAndNothingOutlivesTheDaemon)
{
    tree.notificationFile("17");
    int socks[2] = {waitingQuery("17", "wait=50&"), waitingQuery("18", "wait=50&")};
    pid_t daemon = tree.release();
    kill(daemon, SIGTERM);
    // Answered as they stand, while the daemon lingers for some 10 s.
    for (int sock : socks) {
        EXPECT_EQ(readAnswer(sock, kAnswerCeiling), kNoNotification);
        EXPECT_TRUE(processExists(daemon));
        close(sock);
    }
    std::vector<pid_t> connections = childrenOf(daemon);
    EXPECT_EQ(CrmTree::awaitExit(daemon), 0);
    // Anything that outlived the daemon is ours now (as subreaper), alive or
    // a zombie; what ended before it is gone without a trace.
    for (pid_t pid : connections)
        EXPECT_NE(kill(pid, 0), 0) << pid;
    EXPECT_TRUE(childrenOf(getpid()).empty());
}

// Every waiting query holds a process; the caps keep one client from taking
// them all. A query beyond a cap is answered at once, as a plain poll.
class WaitCaps : public ::testing::Test {
protected:
    void start(const std::string& settings)
    {
        std::string config = readFile(tree.root / "config/conf.inc.php");
        writeFile(tree.root / "config/conf.inc.php", config + settings);
        ASSERT_EQ(tree.startLong().exitStatus, 0);
    }
    void TearDown() override
    {
        for (int sock : socks)
            close(sock);
        if (tree.daemonPid() > 0) {
            EXPECT_EQ(tree.stop(), 0);
        }
    }
    // A query for userId sent, and its connection process past its first look.
    int waiting(const std::string& userId)
    {
        size_t count = childrenOf(tree.daemonPid()).size() + 1;
        int sock = sendQuery(tree.port, poll(userId, "wait=50&"));
        awaitWaiters(tree.daemonPid(), count);
        socks.push_back(sock);
        return sock;
    }
    CrmTree tree;
    std::vector<int> socks;
};

TEST_F(WaitCaps, TheNinthWaitOfOneUserIsAPlainPoll)
{
    start("");  // the defaults: 8 per user id
    for (int i = 0; i < 8; i++)
        waiting("17");
    EXPECT_EQ(readAnswer(waiting("17"), kAnswerCeiling), kNoNotification);
    // Another agent still waits, and so do the first eight.
    int other = waiting("18");
    EXPECT_FALSE(answeredWithin(other, 1.0));
    for (int i = 0; i < 8; i++)
        EXPECT_FALSE(answeredWithin(socks[i], 0.0)) << i;
}

TEST_F(WaitCaps, WaitsInTotalAreCappedAsSet)
{
    start("$config['cti_waits_in_total'] = '3';\n");
    for (const char* userId : {"17", "18", "19"})
        waiting(userId);
    EXPECT_EQ(readAnswer(waiting("20"), kAnswerCeiling), kNoNotification);
    // A plain poll is never capped, and a place that is given back is taken.
    notify(tree, "21", "plain");
    EXPECT_EQ(ask(tree.port, poll("21", "")), httpAnswer("plain"));
    notify(tree, "17", "for 17");
    EXPECT_EQ(readAnswer(socks[0], kAnswerCeiling), httpAnswer("for 17"));
    // Its process ends once the client has closed too.
    close(socks[0]);
    socks.erase(socks.begin());
    for (int tries = 0; tries < kAnswerCeiling * 40 && childrenOf(tree.daemonPid()).size() > 2; tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_EQ(childrenOf(tree.daemonPid()).size(), 2u);
    EXPECT_FALSE(answeredWithin(waiting("20"), 1.0));
}

TEST_F(WaitCaps, AKilledWaitersPlaceComesBack)
{
    start("$config['cti_waits_per_user'] = '2';\n");
    waiting("17");
    waiting("17");
    std::vector<pid_t> waiters = childrenOf(tree.daemonPid());
    ASSERT_EQ(waiters.size(), 2u);
    kill(waiters[0], SIGKILL);
    for (int tries = 0; tries < 200 && processExists(waiters[0]); tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The killed one never gave its place back; it is taken all the same,
    // and the cap still holds after it.
    EXPECT_FALSE(answeredWithin(waiting("17"), 1.0));
    EXPECT_EQ(readAnswer(waiting("17"), kAnswerCeiling), kNoNotification);
}

}  // namespace
