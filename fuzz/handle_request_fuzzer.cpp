// handleRequest over a connected socket pair, as a connection process runs
// it. The first input byte chooses whether a notification file is planted for
// the requested user (and which content it holds); the rest is the request.
// Every answer is compared with one built here from literal text.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/process_flags.h"
#include "service/request.h"
#include "service/template.h"

static const char kTemplate[] = "host=%{HOST}% port=%{PORT}% url=%{CRM_URL}% user=%{USER_ID}%\n";
static const char kCrmUrl[] = "http://crm.example:81/app/";
static const int kPort = 5050;
static const size_t kRequestSize = 4096;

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

static std::string http(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nExpires: -1\r\nServer: zez_iredid\r\nConnection: close\r\n"
           "Content-Encoding: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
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
    handleRequest(pair[1], logStream, profilesDir.c_str(), &filled);
    close(pair[1]);
    std::string answer;
    char buf[65536];
    ssize_t got;
    while ((got = read(pair[0], buf, sizeof buf)) > 0)
        answer.append(buf, (size_t)got);
    close(pair[0]);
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

    // What the one read will deliver, as text.
    char text[kRequestSize + 1] = {};
    memcpy(text, request, size < kRequestSize ? size : kRequestSize);
    // Classified on a copy: classification ends the field values in place.
    char classified[kRequestSize + 1];
    memcpy(classified, text, sizeof classified);
    Request classification = classifyRequest(classified);
    RequestKind kind = classification.kind;
    const char* userId = classification.userId;

    const std::string& content = kContents[(choice >> 1) % 4];
    std::string userDir, file;
    bool planted = false;
    if (kind == RequestKind::Notification && (choice & 1) && strchr(userId, '/') == nullptr) {
        userDir = profilesDir + "user" + userId;
        file = userDir + "/tmp/incoming_call";
        planted = plant(userDir, content);
    }

    std::string expected;
    bool fileStays = true;
    switch (kind) {
    case RequestKind::Stop: expected = "OK"; break;
    case RequestKind::SelfTest: expected = http("OK"); break;
    case RequestKind::Unknown: expected = "ICNUYR"; break;
    case RequestKind::Template: expected = http(*renderTemplate(kTemplate, kCrmUrl, kPort, userId)); break;
    case RequestKind::Notification:
        if (!planted)
            expected = http("0");
        else if (!content.empty()) {
            expected = http(std::string(content.c_str()));
            fileStays = false;
        }
        break;
    }

    std::string answer = exchange(request, size);
    if (answer != expected)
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
