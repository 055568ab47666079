// The command line and the CRM configuration that start-up reads before
// anything else.
#pragma once

#include <cstdio>
#include <string>

// What start-up learns from the command line and the configuration file.
struct StartupValues {
    std::string hostPart;
    std::string configPath;
    std::string portText;     // cti_port
    std::string logDir;       // log_path
    std::string profilesDir;  // profiles
    std::string tmpDir;       // tmp
    std::string waitsPerUser;  // cti_waits_per_user
    std::string waitsInTotal;  // cti_waits_in_total
};

// What settlePort yields.
struct PortSettings {
    int port = 0;
    std::string crmUrl;
    bool debugRequest = false;
};

// The values of every "-s" argument, joined in order. A "-s" with nothing
// after it adds nothing.
std::string joinHostValues(int argc, const char* const* argv);

// Reduces the joined "-s" values to the host part that names the per-host
// configuration directory: "scheme://host:port/path" gives "host:port".
std::string hostPartOf(const std::string& joined);

// "../config/" + host part + "/conf.inc.php".
std::string configPathFor(const std::string& hostPart);

// Locates and reads the configuration. On failure writes the settings
// message to out and returns false.
bool loadConfiguration(int argc, const char* const* argv, StartupValues& values, FILE* out);

// atoi's reading of a number (leading blanks, sign, digits, the rest ignored,
// no digits give 0), saturating instead of overflowing.
long long convertPort(const char* text);

// Settles the port, the CRM URL and the debug request from the command line
// (or, in the short form, from portText). Writes its messages to err and
// returns false when start-up must end with status 1.
bool settlePort(int argc, const char* const* argv, const std::string& portText, PortSettings& out, FILE* err);
