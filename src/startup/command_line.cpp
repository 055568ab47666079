/*
 * Turns the command line and the CRM configuration into the values start-up needs. joinHostValues
 * and hostPartOf reduce the "-s" arguments to a host part, and configPathFor turns that into a
 * per-host configuration path. loadConfiguration uses that file or else the shared fallback,
 * parses it, and copies out the keys it needs. settlePort then fixes the port and the CRM URL. It
 * reads them through convertPort and takes the configured cti_port when the command line is short.
 */
#include "startup/command_line.h"

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <memory>

#include "settings/crm_settings.h"

static const char kFallbackConfig[] = "../config/conf.inc.php";

std::string joinHostValues(int argc, const char* const* argv)
{
    std::string joined;
    // argv[i + 1] is read only while i + 1 < argc, so a "-s" in the last place adds nothing.
    for (int i = 0; i + 1 < argc; i++)
        if (strcmp(argv[i], "-s") == 0)
            joined += argv[i + 1];
    return joined;
}

std::string hostPartOf(const std::string& joined)
{
    size_t colon = joined.find(':');
    if (colon == std::string::npos)
        return joined;
    // Skip the ':' and the two characters after it ("//" in a URL). When the
    // text is too short for that there is no host to speak of.
    size_t start = colon + 3;
    if (start > joined.size())
        return std::string();
    size_t slash = joined.find('/', start);
    return joined.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
}

std::string configPathFor(const std::string& hostPart)
{
    return "../config/" + hostPart + "/conf.inc.php";
}

static bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

static void settingsMessage(FILE* out, const std::string& configPath)
{
    fprintf(out, "Can't get CRM settings. does %s or ../config/conf.inc.php exist?\n", configPath.c_str());
}

bool loadConfiguration(int argc, const char* const* argv, StartupValues& values, FILE* out)
{
    values.hostPart = hostPartOf(joinHostValues(argc, argv));
    values.configPath = configPathFor(values.hostPart);

    std::string chosen;
    // The per-host file wins over the fallback. Either failure message names the per-host path,
    // even when the fallback was the one read.
    if (exists(values.configPath))
        chosen = values.configPath;
    else if (exists(kFallbackConfig))
        chosen = kFallbackConfig;
    else {
        settingsMessage(out, values.configPath);
        return false;
    }

    // The store is only needed for these lookups.
    std::unique_ptr<CrmSettings> settings(new CrmSettings(chosen));
    settings->parse();
    values.portText = settings->readSetting("cti_port");
    values.logDir = settings->readSetting("log_path");
    values.profilesDir = settings->readSetting("profiles");
    values.tmpDir = settings->readSetting("tmp");
    values.waitsPerUser = settings->readSetting("cti_waits_per_user");
    values.waitsInTotal = settings->readSetting("cti_waits_in_total");
    settings.reset();

    // Only these two keys are required here; an empty cti_port is left for settlePort, where it
    // converts to 0 and is refused.
    if (values.logDir.empty() || values.profilesDir.empty()) {
        settingsMessage(out, values.configPath);
        return false;
    }
    return true;
}

long long convertPort(const char* text)
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        // "99999999999" passes INT_MAX at its tenth digit and is held at 2147483648 from then on;
        // that value times ten still fits in long long.
        if (value > INT_MAX)
            value = (long long)INT_MAX + 1;  // too large for any port; keep it so
    }
    return negative ? -value : value;
}

static bool isValidPort(long long port)
{
    return port >= 1 && port <= 65535;
}

static bool argIs(int argc, const char* const* argv, int i, const char* text)
{
    return i < argc && strcmp(argv[i], text) == 0;
}

bool settlePort(int argc, const char* const* argv, const std::string& portText, PortSettings& out, FILE* err)
{
    out = PortSettings();
    // With three arguments or fewer, the port comes from cti_port and the CRM URL stays empty. The
    // message is printed even when that port is valid.
    if (argc - 1 <= 3) {
        fputs("Wrong execution scenario\n", err);
        long long port = convertPort(portText.c_str());
        if (!isValidPort(port))
            return false;
        out.port = (int)port;
        return true;
    }

    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "-debug") == 0)
            out.debugRequest = true;

    long long port = 0;
    // Two orders are accepted in the first four arguments: "-p PORT -s URL" and "-s URL -p PORT".
    // argc is at least 5 here, so argv[4] exists.
    if (argIs(argc, argv, 1, "-p")) {
        port = convertPort(argv[2]);
        if (argIs(argc, argv, 3, "-s"))
            out.crmUrl = argv[4];
    } else if (argIs(argc, argv, 3, "-p")) {
        port = convertPort(argv[4]);
        if (argIs(argc, argv, 1, "-s"))
            out.crmUrl = argv[2];
    }
    // A bad port and a missing URL give the same message. out is reset, so the caller sees no
    // partial result.
    if (!isValidPort(port) || out.crmUrl.empty()) {
        fputs("Wrong port number\n", err);
        out = PortSettings();
        return false;
    }
    out.port = (int)port;
    return true;
}
