// The real daemon, started as an operator would start it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "daemon_harness.h"
#include "expected_answers.h"

namespace {

std::string get(const std::string& query)
{
    return "GET /?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
}

// "fd:target" for each open descriptor, sockets shortened to "socket".
std::string openDescriptors(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd", listing;
    std::vector<int> fds;
    DIR* entries = opendir(dir.c_str());
    while (struct dirent* entry = readdir(entries))
        if (entry->d_name[0] != '.')
            fds.push_back(atoi(entry->d_name));
    closedir(entries);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) {
        char target[4096] = {};
        if (readlink((dir + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1) < 0)
            continue;
        std::string name = strncmp(target, "socket:", 7) == 0 ? "socket" : target;
        listing += (listing.empty() ? "" : " ") + std::to_string(fd) + ":" + name;
    }
    return listing;
}

bool isAnswered(int sock, int timeoutMs)
{
    struct pollfd ready = {sock, POLLIN, 0};
    return poll(&ready, 1, timeoutMs) == 1;
}

TEST(Daemon, StartsServesEveryKindOfRequestAndStopsInOrder)
{
    CrmTree tree;
    writeFile(tree.root / "logs/zez_iredid.log", "line of an earlier run\n");
    StartResult started = tree.startLong();
    ASSERT_EQ(started.exitStatus, 0) << started.err;
    EXPECT_EQ(started.out, "");
    EXPECT_EQ(started.err, "");
    EXPECT_EQ(tree.log(), "ZEZ-Iredid is started\n\n");  // a start that succeeds empties it
    pid_t daemon = tree.daemonPid();
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(readFile(tree.pidFile()), std::to_string(daemon));
    EXPECT_TRUE(processExists(daemon));
    // Standard streams on /dev/null, the log and the listening socket: nothing
    // of its caller's, nothing left over from the start.
    EXPECT_EQ(openDescriptors(daemon), "0:/dev/null 1:/dev/null 2:/dev/null 3:" + (tree.root / "logs/zez_iredid.log")
                  + " 4:socket");

    int port = tree.port;
    EXPECT_EQ(ask(port, get("SELFTEST")), kSelfTestAnswer);
    EXPECT_EQ(ask(port, get("userid=17&")),
              httpAnswer("[17|crm.example:81|" + std::to_string(port) + "|http://crm.example:81/crm/]"));
    EXPECT_EQ(ask(port, get("userid=17&xml=1&")), kNoNotification);
    writeFile(tree.notificationFile("17"), "<call from=\"100\"/>");
    EXPECT_EQ(ask(port, get("userid=17&xml=1&")), httpAnswer("<call from=\"100\"/>"));
    EXPECT_FALSE(fileExists(tree.notificationFile("17")));
    EXPECT_EQ(ask(port, get("userid=17&xml=1&")), kNoNotification);
    EXPECT_EQ(ask(port, get("nothing")), "ICNUYR");

    // A client's TERM is acknowledged and logged, and stops nothing.
    EXPECT_EQ(ask(port, "TERM"), "OK");
    EXPECT_TRUE(tree.waitForLog("ZEZ-Iredid: Got TERM signal over TCP\n"));
    EXPECT_EQ(ask(port, get("SELFTEST")), kSelfTestAnswer);

    // The caught signals that do nothing.
    for (int signalNumber : {SIGHUP, SIGINT, SIGQUIT})
        kill(daemon, signalNumber);
    EXPECT_EQ(ask(port, get("SELFTEST")), kSelfTestAnswer);
    EXPECT_TRUE(processExists(daemon));
    EXPECT_EQ(tree.log(), "ZEZ-Iredid is started\n\nZEZ-Iredid: Got TERM signal over TCP\n");

    kill(daemon, SIGTERM);
    ASSERT_TRUE(tree.waitForLog("DAEMON EXITED\n"));
    EXPECT_EQ(ask(port, get("SELFTEST")), "REFUSED");
    EXPECT_TRUE(fileExists(tree.pidFile()));  // removed only after the wait
    // A second SIGTERM during the wait must not cut the clean-up short.
    kill(daemon, SIGTERM);
    EXPECT_EQ(tree.stop(), 0);
    EXPECT_FALSE(fileExists(tree.pidFile()));
    std::string log = tree.log();
    EXPECT_EQ(log.rfind("ZEZ-Iredid is started\n\nZEZ-Iredid: Got TERM signal over TCP\n", 0), 0u) << log;
    // The handler's TERM and the listener's exit line come from two processes.
    std::string rest = log.substr(strlen("ZEZ-Iredid is started\n\nZEZ-Iredid: Got TERM signal over TCP\n"));
    EXPECT_TRUE(rest == "ZEZ-Iredid: Got TERM signal over TCP\nDAEMON EXITED\n"
                || rest == "DAEMON EXITED\nZEZ-Iredid: Got TERM signal over TCP\n")
        << rest;
}

TEST(Daemon, TakenPortFailsTheStartAndLeavesTheRunningDaemonAlone)
{
    CrmTree tree;
    ASSERT_EQ(tree.startLong().exitStatus, 0);
    pid_t running = tree.daemonPid();

    EXPECT_EQ(ask(tree.port, "TERM"), "OK");
    ASSERT_TRUE(tree.waitForLog("ZEZ-Iredid: Got TERM signal over TCP\n"));

    StartResult second = tree.startLong();
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_EQ(second.err, "ERROR: ZEZ-Iredid can't bind socket\n");
    // The running daemon's lines stay; the failed start only adds its own.
    EXPECT_EQ(tree.log(), "ZEZ-Iredid is started\n\nZEZ-Iredid: Got TERM signal over TCP\n"
                          "ERROR: ZEZ-Iredid can't bind socket\n");
    EXPECT_EQ(tree.daemonPid(), running);
    EXPECT_EQ(ask(tree.port, get("SELFTEST")), kSelfTestAnswer);
    EXPECT_EQ(tree.stop(), 0);
}

// Others on the machine (tests running side by side) may take the port that
// a tree probed before its daemon binds it.
TEST(Harness, ProbedPortTakenMeanwhileIsTradedForAFreeOne)
{
    CrmTree tree;
    int taken = tree.port;
    int other = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((uint16_t)taken);
    ASSERT_EQ(bind(other, (struct sockaddr*)&address, sizeof address), 0);
    ASSERT_EQ(listen(other, 1), 0);
    StartResult started = tree.startLong();
    ASSERT_EQ(started.exitStatus, 0) << started.err;
    EXPECT_NE(tree.port, taken);
    EXPECT_EQ(ask(tree.port, get("SELFTEST")), kSelfTestAnswer);
    EXPECT_EQ(tree.log(), "ZEZ-Iredid is started\n\n");
    close(other);
    EXPECT_EQ(tree.stop(), 0);
}

TEST(Daemon, StartUpFailuresTable)
{
    const struct {
        const char* name;
        std::function<void(CrmTree&)> prepare;
        std::vector<std::string> args;  // empty: the long form on the tree's port
        std::string out, err, log;
    } cases[] = {
        {"no configuration", [](CrmTree& t) { unlink((t.root / "config/conf.inc.php").c_str()); },
         {"-p", "5050", "-s", "http://crmhost:81/crm/"},
         "Can't get CRM settings. does ../config/crmhost:81/conf.inc.php or ../config/conf.inc.php exist?\n", "",
         ""},
        {"no profiles setting", [](CrmTree& t) { writeFile(t.root / "config/conf.inc.php", "$config['log_path'] = '../logs';\n"); },
         {}, "Can't get CRM settings. does ../config/crm.example:81/conf.inc.php or ../config/conf.inc.php exist?\n",
         "", ""},
        {"no log directory", [](CrmTree& t) { ASSERT_EQ(system(("rm -rf " + (t.root / "logs")).c_str()), 0); },
         {}, "", "Can't open log file. Permission denied?\n", ""},
        {"no template", [](CrmTree& t) { unlink((t.root / "cti/zez_iredid.tpl").c_str()); },
         {"-p", "0", "-s", "x"}, "", "Template file not found\n", "Template file not found\n"},
        {"empty template", [](CrmTree& t) { writeFile(t.root / "cti/zez_iredid.tpl", ""); },
         {}, "", "Template file is empty or corrupt\n", "Template file is empty or corrupt\n"},
        {"template is a directory", [](CrmTree& t) {
             unlink((t.root / "cti/zez_iredid.tpl").c_str());
             makeDirs(t.root / "cti/zez_iredid.tpl");
         },
         {}, "", "Template file can't be readed\n", "Template file can't be readed\n"},
        {"template is a FIFO", [](CrmTree& t) {
             unlink((t.root / "cti/zez_iredid.tpl").c_str());
             ASSERT_EQ(mkfifo((t.root / "cti/zez_iredid.tpl").c_str(), 0600), 0);
         },
         {}, "", "Template file can't be readed\n", "Template file can't be readed\n"},
        // Nobody reads or writes these FIFOs: opening them in the usual way
        // would hang the start for ever.
        {"configuration is a FIFO", [](CrmTree& t) {
             unlink((t.root / "config/conf.inc.php").c_str());
             ASSERT_EQ(mkfifo((t.root / "config/conf.inc.php").c_str(), 0600), 0);
         },
         {}, "Can't get CRM settings. does ../config/crm.example:81/conf.inc.php or ../config/conf.inc.php exist?\n",
         "", ""},
        {"log is a FIFO", [](CrmTree& t) {
             unlink((t.root / "logs/zez_iredid.log").c_str());
             ASSERT_EQ(mkfifo((t.root / "logs/zez_iredid.log").c_str(), 0600), 0);
         },
         {}, "", "Can't open log file. Permission denied?\n", ""},
        {"port above 65535", [](CrmTree&) {}, {"-p", "65536", "-s", "http://crm/"}, "", "Wrong port number\n", ""},
        {"long form without -s", [](CrmTree&) {}, {"-p", "5050", "-x", "http://crm/"}, "", "Wrong port number\n", ""},
        {"short form, cti_port 0", [](CrmTree& t) {
             writeFile(t.root / "config/conf.inc.php",
                       "$config['cti_port'] = '0';\n$config['log_path'] = '../logs/';\n$config['profiles'] = '../profiles/';\n");
         },
         {"-s", "http://crm/"}, "", "Wrong execution scenario\n", ""},
    };
    // A failed start adds its message to the log and keeps what was there.
    const std::string earlier = "line of an earlier run\n";
    for (const auto& c : cases) {
        CrmTree tree;
        writeFile(tree.root / "logs/zez_iredid.log", earlier);
        c.prepare(tree);
        bool logKept = fileExists(tree.root / "logs/zez_iredid.log");
        StartResult result = c.args.empty() ? tree.startLong() : tree.start(c.args);
        EXPECT_EQ(result.exitStatus, 1) << c.name;
        EXPECT_EQ(result.out, c.out) << c.name;
        EXPECT_EQ(result.err, c.err) << c.name;
        EXPECT_FALSE(fileExists(tree.pidFile())) << c.name;
        struct stat log;
        if (lstat((tree.root / "logs/zez_iredid.log").c_str(), &log) == 0 && S_ISFIFO(log.st_mode))
            continue;  // still the FIFO, untouched; reading it would wait for ever
        EXPECT_EQ(tree.log(), (logKept ? earlier : "") + c.log) << c.name;
    }
}

TEST(Daemon, ShortFormTakesThePortFromTheConfiguration)
{
    CrmTree tree;
    StartResult started = tree.start({});
    ASSERT_EQ(started.exitStatus, 0);
    EXPECT_EQ(started.err, "Wrong execution scenario\n");
    // The short form hands an empty CRM URL to the template.
    EXPECT_EQ(ask(tree.port, get("userid=5&")), httpAnswer("[5||" + std::to_string(tree.port) + "|]"));
    EXPECT_EQ(tree.stop(), 0);
}

TEST(Daemon, DebugLogsTheFieldsOfEachRequest)
{
    CrmTree tree;
    ASSERT_EQ(tree.startLong({"-debug"}).exitStatus, 0);
    ask(tree.port, get("userid=17&"));
    ask(tree.port, get("userid=18&xml=1&"));
    ask(tree.port, get("SELFTEST&userid=19&"));
    EXPECT_TRUE(tree.waitForLog("userid: 18\nxml: 1\n"));
    EXPECT_TRUE(tree.waitForLog("userid: 17\nxml: (null)\n"));
    // Each connection process writes its lines as it ends, so the two
    // requests' lines may come in either order.
    std::string log = tree.log();
    EXPECT_TRUE(log == "ZEZ-Iredid is started\n\nuserid: 17\nxml: (null)\nuserid: 18\nxml: 1\n"
                || log == "ZEZ-Iredid is started\n\nuserid: 18\nxml: 1\nuserid: 17\nxml: (null)\n")
        << log;
    EXPECT_EQ(tree.stop(), 0);
}

// Reads both answers a piece at a time, in turns, with pauses, as two slow
// clients would; a connection that ends stops being read.
void readInTurns(int socks[2], std::string answers[2])
{
    bool open[2] = {true, true};
    char chunk[65536];
    while (open[0] || open[1]) {
        for (int i = 0; i < 2; i++) {
            if (!open[i])
                continue;
            ssize_t got = recv(socks[i], chunk, sizeof chunk, 0);
            if (got <= 0)
                open[i] = false;
            else
                answers[i].append(chunk, (size_t)got);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
}

TEST(Daemon, LargeAnswersReadSlowlyByTwoClientsAtOnceArriveWhole)
{
    // A notification, and a template whose answer is thousands of pieces.
    std::string unit = "%{USER_ID}%@%{HOST}%:%{PORT}% " + std::string(1000, 't'), tpl, rendered;
    std::string renderedUnit = "1@crm.example:81:%PORT% " + std::string(1000, 't');
    for (int i = 0; i < 3000; i++)
        tpl += unit;
    CrmTree tree(tpl);
    renderedUnit.replace(renderedUnit.find("%PORT%"), 6, std::to_string(tree.port));
    for (int i = 0; i < 3000; i++)
        rendered += renderedUnit;
    ASSERT_EQ(tree.startLong().exitStatus, 0);
    std::string bodies[2] = {std::string(3 * 1024 * 1024, 'a') + "end", rendered};
    writeFile(tree.notificationFile("0"), bodies[0]);
    int socks[2] = {connectTo(tree.port), connectTo(tree.port)};
    ASSERT_GE(socks[0], 0);
    ASSERT_GE(socks[1], 0);
    std::string query0 = get("userid=0&xml=1&"), query1 = get("userid=1&");
    send(socks[0], query0.data(), query0.size(), 0);
    send(socks[1], query1.data(), query1.size(), 0);
    // Served side by side: the second is answered while nobody reads the
    // first, well before the first client would be given up (10 s) if
    // answers were served one after the other.
    EXPECT_TRUE(isAnswered(socks[1], 8000));
    std::string answers[2];
    readInTurns(socks, answers);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(answers[i].size(), httpAnswer(bodies[i]).size()) << i;
        EXPECT_TRUE(answers[i] == httpAnswer(bodies[i])) << i;
        close(socks[i]);
    }
    EXPECT_EQ(tree.stop(), 0);
}

TEST(Daemon, SilentClientIsAnsweredUnknownAfterTheTimeout)
{
    CrmTree tree;
    ASSERT_EQ(tree.startLong().exitStatus, 0);
    int silent = connectTo(tree.port);
    ASSERT_GE(silent, 0);
    // Not before the 10-second limit, and then without waiting for the
    // client: 15 s more is room for a loaded machine, not a figure.
    EXPECT_FALSE(isAnswered(silent, 5000));
    EXPECT_TRUE(isAnswered(silent, 20000));
    char answer[16] = {};
    EXPECT_EQ(recv(silent, answer, sizeof answer - 1, 0), 6);
    EXPECT_STREQ(answer, "ICNUYR");
    // Having waited for the request, the daemon does not wait again for this
    // client to close: the connection ends with the answer.
    EXPECT_TRUE(isAnswered(silent, 10000));
    EXPECT_LE(recv(silent, answer, sizeof answer, 0), 0);
    close(silent);
    EXPECT_EQ(tree.stop(), 0);
}

TEST(Daemon, ManyConnectionsLeaveNoZombies)
{
    CrmTree tree;
    ASSERT_EQ(tree.startLong().exitStatus, 0);
    pid_t daemon = tree.daemonPid();
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(ask(tree.port, get("userid=17&xml=1&")), kNoNotification);
    int zombies = 0;
    for (int tries = 0; tries < 600 && !childrenOf(daemon, &zombies).empty(); tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(childrenOf(daemon, &zombies).empty());
    EXPECT_EQ(zombies, 0);
    EXPECT_EQ(tree.stop(), 0);
}

TEST(Daemon, HalfClosingClientGetsALargeAnswerWhole)
{
    // A client that ends its sending side with its request (as nc -N or a
    // PHP stream_socket_shutdown does) and reads slowly.
    CrmTree tree;
    ASSERT_EQ(tree.startLong().exitStatus, 0);
    std::string body(6 * 1024 * 1024, 'x');
    writeFile(tree.notificationFile("17"), body);
    int sock = connectTo(tree.port);
    ASSERT_GE(sock, 0);
    std::string query = get("userid=17&xml=1&");
    send(sock, query.data(), query.size(), 0);
    shutdown(sock, SHUT_WR);
    std::string answer;
    char chunk[65536];
    ssize_t got;
    while ((got = recv(sock, chunk, sizeof chunk, 0)) > 0) {
        answer.append(chunk, (size_t)got);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(sock);
    EXPECT_EQ(answer.size(), httpAnswer(body).size());
    EXPECT_TRUE(answer == httpAnswer(body));
    EXPECT_EQ(ask(tree.port, get("userid=17&xml=1&")), kNoNotification);  // delivered, once
    EXPECT_EQ(tree.stop(), 0);
}

TEST(Daemon, RestartDuringTheStopWaitKeepsTheNewPidFile)
{
    CrmTree tree;
    ASSERT_EQ(tree.startLong().exitStatus, 0);
    pid_t old = tree.daemonPid();
    kill(old, SIGTERM);
    ASSERT_TRUE(tree.waitForLog("DAEMON EXITED\n"));

    // The old daemon still waits out its stop; a new one takes the port.
    pid_t previous = tree.release();
    StartResult started = tree.startLong();
    ASSERT_EQ(started.exitStatus, 0) << started.err;
    pid_t current = tree.daemonPid();
    EXPECT_NE(current, old);
    EXPECT_EQ(CrmTree::awaitExit(previous), 0);
    EXPECT_EQ(tree.daemonPid(), current);
    EXPECT_EQ(ask(tree.port, get("SELFTEST")), kSelfTestAnswer);
    EXPECT_EQ(tree.stop(), 0);
}

// Anyone who may write in the temporary directory may put a FIFO where the
// pid file was: the stop must not hang on it, and leaves it alone.
TEST(Daemon, StopIsNotHeldUpByAFifoInThePidFilesPlace)
{
    CrmTree tree;
    ASSERT_EQ(tree.startLong().exitStatus, 0);
    pid_t daemon = tree.release();
    ASSERT_EQ(unlink(tree.pidFile().c_str()), 0);
    ASSERT_EQ(mkfifo(tree.pidFile().c_str(), 0600), 0);
    kill(daemon, SIGTERM);
    EXPECT_EQ(CrmTree::awaitExit(daemon), 0);
    struct stat st;
    EXPECT_EQ(lstat(tree.pidFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Whoever waits for the pid file (systemd, say) would wait in vain for a
// daemon that runs without one: the start fails instead, saying where, and
// leaves no daemon behind. Never through a symbolic link either: the
// temporary directory may be writable by others.
TEST(Daemon, PidFileThatCannotBeWrittenFailsTheStart)
{
    const struct {
        const char* name;
        std::function<void(CrmTree&)> prepare;
        std::string pidPath, error;
    } cases[] = {
        {"tmp names a missing directory",
         [](CrmTree& t) {
             writeFile(t.root / "config/conf.inc.php",
                       "$config['log_path'] = '../logs';\n$config['profiles'] = '../profiles/';\n"
                       "$config['tmp'] = '../tmp/missing/';\n");
         },
         "../tmp/missing/zez_iredid.pid", "No such file or directory"},
        {"a symbolic link in its place",
         [](CrmTree& t) {
             writeFile(t.root / "victim", "keep");
             ASSERT_EQ(symlink((t.root / "victim").c_str(), t.pidFile().c_str()), 0);
         },
         "../tmp/zez_iredid.pid", "Too many levels of symbolic links"},
        {"a directory in its place", [](CrmTree& t) { makeDirs(t.pidFile()); }, "../tmp/zez_iredid.pid",
         "Is a directory"},
        // Nobody reads it: opened in the usual way, it would hang the start.
        {"a FIFO in its place", [](CrmTree& t) { ASSERT_EQ(mkfifo(t.pidFile().c_str(), 0600), 0); },
         "../tmp/zez_iredid.pid", "No such device or address"},
    };
    const std::string earlier = "line of an earlier run\n";
    for (const auto& c : cases) {
        CrmTree tree;
        writeFile(tree.root / "logs/zez_iredid.log", earlier);
        c.prepare(tree);
        StartResult result = tree.startLong();
        std::string message = "ERROR: ZEZ-Iredid can't write pid file " + c.pidPath + ": " + c.error + "\n";
        EXPECT_EQ(result.exitStatus, 1) << c.name;
        EXPECT_EQ(result.err, message) << c.name;
        EXPECT_EQ(tree.log(), earlier + message) << c.name;
        // The daemon process ends with the failure: nothing is left running.
        // (It may have been handed to this process, as subreaper, to reap.)
        int zombies = 0;
        for (int tries = 0; tries < 100 && childrenOf(getpid(), &zombies).size() > (size_t)zombies; tries++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(childrenOf(getpid(), &zombies).size(), (size_t)zombies) << c.name;
        for (pid_t pid : childrenOf(getpid()))
            EXPECT_EQ(CrmTree::awaitExit(pid), 1) << c.name;
        EXPECT_EQ(ask(tree.port, get("SELFTEST")), "REFUSED") << c.name;
        if (fileExists(tree.root / "victim")) {
            EXPECT_EQ(readFile(tree.root / "victim"), "keep") << c.name;
        }
    }
}

}  // namespace
