// handleRequest over a connected socket pair, as a connection process runs
// it. The first input byte chooses whether a notification file is planted for
// the requested user (and which content it holds); the rest is the request.
// Every answer is compared with the one the protocol's answer table gives for
// what the request's rules make of it (expected_answers.h, request_model.h).
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "expected_answers.h"
#include "request_model.h"
#include "service/notification.h"
#include "service/request.h"
#include "service/template.h"

static const char kTemplate[] = "host=%{HOST}% port=%{PORT}% url=%{CRM_URL}% user=%{USER_ID}%\n";
static const char kCrmUrl[] = "http://crm.example:81/app/";
static const int kPort = 5050;
static const size_t kRequestSize = 4096;

// The template filled in for a user id. Neither the template's text nor the
// daemon's values hold a placeholder, and the user id goes in last, so it
// stands in its place whatever it holds.
static std::string rendered(const std::string& userId)
{
    return "host=crm.example:81 port=5050 url=http://crm.example:81/app/ user=" + userId + "\n";
}

// Contents a planted notification may hold: empty (left in place, no answer),
// a zero byte first (empty body), and two ordinary ones.
static const std::string kContents[] = {std::string(), std::string("\0abc", 4), "abc", "ring 555\r\nfrom 100"};

static std::string profilesDir;
static FILE* logStream;
static const FilledTemplate filled = fillTemplate(kTemplate, kCrmUrl, kPort);

static void setUp()
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zez-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr)
        abort();
    profilesDir = pattern + "/";
    logStream = fopen("/dev/null", "w");
    enableDebug();  // so the debug lines are formatted too
}

static bool writeFile(const std::string& path, const std::string& content)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    return fclose(f) == 0 && ok;
}

// Plants <profiles>user<id>/tmp/incoming_call; false when the name cannot be
// made (too long, for instance).
static bool plant(const std::string& userDir, const std::string& content)
{
    if (mkdir(userDir.c_str(), 0700) != 0)
        return false;
    if (mkdir((userDir + "/tmp").c_str(), 0700) == 0 && writeFile(userDir + "/tmp/incoming_call", content))
        return true;
    rmdir((userDir + "/tmp").c_str());
    rmdir(userDir.c_str());
    return false;
}

static bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

static std::string exchange(const uint8_t* request, size_t size)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        abort();
    if (size > 0 && write(pair[0], request, size) != (ssize_t)size)
        abort();
    shutdown(pair[0], SHUT_WR);  // an empty request must not block the read
    bool answered = handleRequest(pair[1], logStream, profilesDir.c_str(), &filled);
    close(pair[1]);
    std::string answer;
    char buf[65536];
    ssize_t got;
    while ((got = read(pair[0], buf, sizeof buf)) > 0)
        answer.append(buf, (size_t)got);
    close(pair[0]);
    // Read whole: a notification it carried is delivered.
    settleClaim(answered, logStream);
    return answer;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 2 * kRequestSize)
        return 0;
    if (profilesDir.empty())
        setUp();
    const uint8_t choice = data[0];
    const uint8_t* request = data + 1;
    size--;

    ModelRequest asked = modelRequest(requestText(request, size));

    const std::string& content = kContents[(choice >> 1) % 4];
    std::string userDir, file;
    bool planted = false;
    if (asked.kind == RequestKind::Notification && (choice & 1) && asked.userId->find('/') == std::string::npos) {
        userDir = profilesDir + "user" + *asked.userId;
        file = userDir + "/tmp/incoming_call";
        planted = plant(userDir, content);
    }

    // A user id with a '/' is answered "0" whatever lies on the disk.
    std::string expected;
    bool fileStays = true;
    switch (asked.kind) {
    case RequestKind::Stop: expected = kStopAnswer; break;
    case RequestKind::SelfTest: expected = kSelfTestAnswer; break;
    case RequestKind::Unknown: expected = kUnknownAnswer; break;
    case RequestKind::Metrics: expected = kMetricsHead; break;  // the head only: the figures change
    case RequestKind::Template: expected = httpAnswer(rendered(*asked.userId)); break;
    case RequestKind::Notification:
        if (!planted)
            expected = kNoNotification;
        else if (!content.empty()) {
            expected = httpAnswer(content.substr(0, content.find('\0')));
            fileStays = false;
        }  // an empty file: no answer at all, and it stays
        break;
    }

    std::string answer = exchange(request, size);
    if (asked.kind == RequestKind::Metrics ? answer.rfind(expected, 0) != 0 : answer != expected)
        abort();
    if (planted && exists(file) != fileStays)
        abort();

    if (planted) {
        unlink(file.c_str());
        rmdir((userDir + "/tmp").c_str());
        rmdir(userDir.c_str());
    }
    return 0;
}
