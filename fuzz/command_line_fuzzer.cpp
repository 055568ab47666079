// The command-line rules: joining the "-s" values, the host-part rule, the
// port conversion and settlePort. Input: the cti_port text, then the
// arguments (program name first), separated by zero bytes. The argument
// vector is allocated to its exact length, so reading past it is caught.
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

static std::string modelJoin(int argc, const char* const* argv)
{
    std::string joined;
    for (int i = 0; i + 1 < argc; i++)
        if (strcmp(argv[i], "-s") == 0)
            joined += argv[i + 1];
    return joined;
}

static std::string modelHostPart(const std::string& joined)
{
    size_t colon = joined.find(':');
    if (colon == std::string::npos)
        return joined;
    if (colon + 3 > joined.size())
        return std::string();
    std::string rest = joined.substr(colon + 3);
    return rest.substr(0, rest.find('/'));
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

static Expected modelSettle(int argc, const char* const* argv, const std::string& portText)
{
    if (argc - 1 <= 3) {
        long long port = modelConvert(portText.c_str());
        bool ok = validPort(port);
        return {ok, ok ? (int)port : 0, "", false, "Wrong execution scenario\n"};
    }
    Expected e{false, 0, "", false, ""};
    for (int i = 1; i < argc; i++)
        e.debug = e.debug || strcmp(argv[i], "-debug") == 0;
    long long port = 0;
    if (strcmp(argv[1], "-p") == 0) {
        port = modelConvert(argv[2]);
        if (strcmp(argv[3], "-s") == 0)
            e.crmUrl = argv[4];
    } else if (strcmp(argv[3], "-p") == 0) {
        port = modelConvert(argv[4]);
        if (strcmp(argv[1], "-s") == 0)
            e.crmUrl = argv[2];
    }
    e.ok = validPort(port) && !e.crmUrl.empty();
    if (e.ok)
        e.port = (int)port;
    else
        e.message = "Wrong port number\n";
    return e;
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
    if (ok && (!validPort(out.port) || out.port != e.port || out.crmUrl != e.crmUrl || out.debugRequest != e.debug))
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
