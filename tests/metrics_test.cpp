// The metrics answer, scraped from the real daemon after it has done a known
// set of things: every counter says exactly what happened.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "daemon_harness.h"
#include "expected_answers.h"

namespace {

// The scrape is counted under requests_total with kind "metrics", which is why the expected value
// there is 1.
const std::string kScrape = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain\r\n\r\n";

// The wait part carries its own trailing '&': poll("18", "wait=50&") gives "GET
// /?userid=18&xml=1&wait=50& HTTP/1.1". With no wait, the query ends in "&xml=1&".
std::string poll(const std::string& userId, const std::string& wait = "")
{
    return "GET /?userid=" + userId + "&xml=1&" + wait + " HTTP/1.1\r\n\r\n";
}

// Sample lines by name and labels ("requests_total{kind=\"stop\"}"), the
// prefix dropped; the comment lines are left out.
std::map<std::string, std::string> samples(const std::string& body)
{
    std::map<std::string, std::string> found;
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // The value is whatever follows the last space. The key is everything from character 11 up
        // to that space, which drops the 11-character "zez_iredid_" prefix. For example,
        // "zez_iredid_waits_in_progress 0" becomes the entry waits_in_progress → "0". A repeated
        // name keeps its later value.
        size_t space = line.rfind(' ');
        EXPECT_EQ(line.rfind("zez_iredid_", 0), 0u) << line;
        found[line.substr(11, space - 11)] = line.substr(space + 1);
    }
    return found;
}

int connectAndSend(int port, const std::string& request)
{
    int sock = connectTo(port);
    EXPECT_GE(sock, 0);
    EXPECT_EQ(send(sock, request.data(), request.size(), MSG_NOSIGNAL), (ssize_t)request.size());
    return sock;
}

void resetConnection(int sock)
{
    struct linger reset = {1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(sock);
}

void readSome(int sock, size_t wanted)
{
    char chunk[16384];
    for (size_t got = 0; got < wanted;) {
        ssize_t n = recv(sock, chunk, sizeof chunk, 0);
        if (n <= 0)
            return;
        got += (size_t)n;
    }
}

void awaitNoConnections(pid_t daemon)
{
    for (int tries = 0; tries < 600 && !childrenOf(daemon).empty(); tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(childrenOf(daemon).empty());
}

void notify(CrmTree& tree, const std::string& userId, const std::string& content)
{
    std::string path = tree.notificationFile(userId), temporary = path + ".new";
    writeFile(temporary, content);
    ASSERT_EQ(rename(temporary.c_str(), path.c_str()), 0);
}

TEST(Metrics, EachCounterSaysWhatHappened)
{
    CrmTree tree;
    // This caps waits at one per user, so that the second wait for user 18 below is refused.
    writeFile(tree.root / "config/conf.inc.php",
              readFile(tree.root / "config/conf.inc.php") + "$config['cti_waits_per_user'] = '1';\n");
    ASSERT_EQ(tree.startLong().exitStatus, 0);
    const pid_t daemon = tree.daemonPid();
    const int port = tree.port;
    const std::string large(8 * 1024 * 1024, 'l');

    // Given up after 10 s each, meanwhile: one sends nothing, one reads
    // nothing of a large answer.
    int silent = connectTo(port);
    notify(tree, "30", large);
    int notReading = connectAndSend(port, poll("30"));
    int buffer = 4096;
    // The small buffer is set only after the poll has gone out, so most of the 8 MiB answer stays
    // unsent. That connection is given up for not reading, and its call is put back.
    setsockopt(notReading, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);

    EXPECT_EQ(ask(port, "SELFTEST"), kSelfTestAnswer);
    // Without xml=1 this is a template request. Only the status line is checked.
    EXPECT_EQ(ask(port, "GET /?userid=17& HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_EQ(ask(port, "GET /other HTTP/1.1\r\n\r\n"), kUnknownAnswer);
    EXPECT_EQ(ask(port, poll("17")), kNoNotification);
    notify(tree, "17", "delivered");
    EXPECT_EQ(ask(port, poll("17")), httpAnswer("delivered"));

    // Waits: ended by a call, by the time, by the client; one refused.
    int byCall = connectAndSend(port, poll("18", "wait=50&"));
    int byClient = connectAndSend(port, poll("19", "wait=50&"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // User 18 already has one wait running, so this wait is refused and answered at once with no
    // notification.
    EXPECT_EQ(ask(port, poll("18", "wait=50&")), kNoNotification);  // the cap is 1
    // This wait ends when its time is up. Together with byCall and byClient, it makes three
    // started waits.
    EXPECT_EQ(ask(port, poll("20", "wait=1&")), kNoNotification);
    notify(tree, "18", "by call");
    char chunk[4096];
    // byCall's wait ends with the call, and its answer is one of the two deliveries. The other
    // delivery is the one answered for user 17 above.
    EXPECT_GT(recv(byCall, chunk, sizeof chunk, 0), 0);
    close(byCall);
    // Closing byClient while it still waits ends that wait as client_gone.
    close(byClient);

    // Put back, replaced, undeliverable (twice asked, once counted).
    notify(tree, "21", large);
    int goes = connectAndSend(port, poll("21"));
    readSome(goes, 64 * 1024);
    resetConnection(goes);
    notify(tree, "22", large);
    int replaced = connectAndSend(port, poll("22"));
    readSome(replaced, 64 * 1024);
    notify(tree, "22", "newer");
    resetConnection(replaced);
    std::string tooLarge = tree.notificationFile("23");
    writeFile(tooLarge, "");
    // The sparse 3 GiB file is too large to answer. It is asked for twice but counted only once as
    // undeliverable.
    ASSERT_EQ(truncate(tooLarge.c_str(), 3LL << 30), 0);
    EXPECT_EQ(ask(port, poll("23")), kNoNotification);
    EXPECT_EQ(ask(port, poll("23")), kNoNotification);

    awaitNoConnections(daemon);  // the two given up too, after their 10 s
    close(silent);
    close(notReading);

    std::string answer = ask(port, kScrape);
    size_t bodyAt = answer.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos);
    std::string head = answer.substr(0, bodyAt + 4), body = answer.substr(bodyAt + 4);
    EXPECT_EQ(head, kMetricsHead + std::to_string(body.size()) + "\r\n\r\n");
    std::map<std::string, std::string> got = samples(body);
    // The eleven notification requests are polls for users 30, 17 (twice), 18 (twice), 19, 20, 21,
    // 22 and 23 (twice). No connection process was left before the scrape, so the single one
    // counted is the scrape's own.
    const std::map<std::string, std::string> expected = {
        {"requests_total{kind=\"notification\"}", "11"},
        {"requests_total{kind=\"template\"}", "1"},
        {"requests_total{kind=\"selftest\"}", "1"},
        {"requests_total{kind=\"stop\"}", "0"},
        {"requests_total{kind=\"metrics\"}", "1"},
        {"requests_total{kind=\"unknown\"}", "2"},  // the silent one's included
        {"notifications_delivered_total", "2"},
        {"notifications_put_back_total", "2"},  // the one not read, and the one reset
        {"notifications_replaced_total", "1"},
        {"notifications_undeliverable_total", "1"},
        {"waits_in_progress", "0"},
        {"waits_started_total", "3"},
        {"waits_ended_total{reason=\"call\"}", "1"},
        {"waits_ended_total{reason=\"time_up\"}", "1"},
        {"waits_ended_total{reason=\"client_gone\"}", "1"},
        {"waits_ended_total{reason=\"daemon_stop\"}", "0"},
        {"waits_refused_total", "1"},
        {"connection_processes", "1"},
        {"accepts_failed_total", "0"},
        {"forks_failed_total", "0"},
        {"clients_given_up_total{reason=\"silent\"}", "1"},
        {"clients_given_up_total{reason=\"not_reading\"}", "1"},
        {"notification_age_seconds_count", "2"},
        {"notification_age_seconds_bucket{le=\"+Inf\"}", "2"},
        {"build_info{version=\"1.0.0\"}", "1"},
    };
    // A name missing from the answer shows up as "(absent)" instead of being inserted into the map
    // with an empty value.
    for (const auto& [name, value] : expected)
        EXPECT_EQ(got.count(name) ? got[name] : "(absent)", value) << name;
    // The start time changes from run to run, so it is only checked against a fixed lower bound in
    // Unix seconds.
    long long started = std::stoll(got["start_time_seconds"]);
    EXPECT_GT(started, 1700000000LL);
    EXPECT_EQ(tree.stop(), 0);
}

}  // namespace
