// The command-line rules: joining the "-s" values, the host-part rule, the
// port conversion and settlePort. Input: the cti_port text, then the
// arguments (program name first), separated by zero bytes. The argument
// vector is allocated to its exact length, so reading past it is caught.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "startup/command_line.h"

static const size_t kMaxArgs = 16;

// The rules of the command line read straight off their statement, written
// apart from the code: whatever the code does differently shows.

// Every argument that comes right after a "-s" (the program name counts as
// an argument here) is a host value; the values, in order, make one text.
static std::string modelJoin(int argc, const char* const* argv)
{
    std::string joined;
    for (int i = 1; i < argc; i++)
        if (std::string(argv[i - 1]) == "-s")
            joined += argv[i];
    return joined;
}

// Without a ':' the text is the host part. Otherwise the host part is what
// follows the first ':' and the two characters after it, up to the next '/'
// (empty when the text ends before those two characters are there).
static std::string modelHostPart(const std::string& joined)
{
    if (joined.find(':') == std::string::npos)
        return joined;
    enum { BeforeColon, Skipping, Host } where = BeforeColon;
    int skipped = 0;
    std::string host;
    for (char c : joined) {
        if (where == BeforeColon) {
            if (c == ':')
                where = Skipping;
        } else if (where == Skipping) {
            if (++skipped == 2)
                where = Host;
        } else if (c == '/') {
            break;
        } else {
            host += c;
        }
    }
    return host;
}

// atoi's reading, with anything beyond int's range held just past it.
static long long modelConvert(const char* text)
{
    errno = 0;
    long long value = strtoll(text, nullptr, 10);
    if (value > INT_MAX)
        return (long long)INT_MAX + 1;
    if (value < -(long long)INT_MAX - 1)
        return -(long long)INT_MAX - 1;
    return value;
}

static bool validPort(long long port)
{
    return port >= 1 && port <= 65535;
}

struct Expected {
    bool ok;
    int port;
    std::string crmUrl;
    bool debug;
    std::string message;
};

// The short form is three arguments at most and takes its port from
// cti_port. The long form starts "-p PORT -s URL" or "-s URL -p PORT", with
// a port of 1 to 65535 and a URL that is not empty; whatever follows is
// looked at only for "-debug".
static Expected modelSettle(int argc, const char* const* argv, const std::string& portText)
{
    std::vector<std::string> args;  // without the program name
    for (int i = 1; i < argc; i++)
        args.push_back(argv[i]);
    if (args.size() <= 3) {
        long long port = modelConvert(portText.c_str());
        return {validPort(port), validPort(port) ? (int)port : 0, "", false, "Wrong execution scenario\n"};
    }
    const struct {
        const char *first, *second;  // the flags in positions 1 and 3
        size_t port, url;            // where the values stand, 0-based
    } forms[] = {{"-p", "-s", 1, 3}, {"-s", "-p", 3, 1}};
    for (const auto& form : forms) {
        if (args[0] != form.first || args[2] != form.second)
            continue;
        long long port = modelConvert(args[form.port].c_str());
        if (!validPort(port) || args[form.url].empty())
            break;
        bool debug = std::find(args.begin(), args.end(), "-debug") != args.end();
        return {true, (int)port, args[form.url], debug, ""};
    }
    return {false, 0, "", false, "Wrong port number\n"};
}

static void checkSettle(int argc, const char* const* argv, const std::string& portText)
{
    char* message = nullptr;
    size_t length = 0;
    FILE* err = open_memstream(&message, &length);
    if (err == nullptr)
        abort();
    PortSettings out;
    bool ok = settlePort(argc, argv, portText, out, err);
    fclose(err);
    Expected e = modelSettle(argc, argv, portText);
    if (ok != e.ok || std::string(message, length) != e.message)
        abort();
    if (ok && (out.port != e.port || out.crmUrl != e.crmUrl || out.debugRequest != e.debug))
        abort();
    free(message);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> pieces;
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    while (p < end && pieces.size() < kMaxArgs + 1) {
        const char* zero = static_cast<const char*>(memchr(p, 0, end - p));
        const char* stop = zero ? zero : end;
        pieces.emplace_back(p, stop);
        p = zero ? zero + 1 : end;
    }
    std::string portText = pieces.empty() ? std::string() : pieces[0];
    int argc = pieces.empty() ? 0 : (int)pieces.size() - 1;
    const char** argv = new const char*[argc];
    for (int i = 0; i < argc; i++)
        argv[i] = pieces[i + 1].c_str();

    std::string joined = joinHostValues(argc, argv);
    if (joined != modelJoin(argc, argv))
        abort();
    std::string host = hostPartOf(joined);
    if (host != modelHostPart(joined) || joined.find(host) == std::string::npos)
        abort();
    if (convertPort(portText.c_str()) != modelConvert(portText.c_str()))
        abort();
    for (int i = 0; i < argc; i++)
        if (convertPort(argv[i]) != modelConvert(argv[i]))
            abort();
    checkSettle(argc, argv, portText);
    delete[] argv;
    return 0;
}
