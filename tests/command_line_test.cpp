/*
 * Table tests of the start-up helpers, checked against the exact values and messages the daemon is
 * expected to produce. joinHostValues gathers the values of every "-s" in argv, hostPartOf takes
 * the host part from that joined text, and configPathFor builds the per-host configuration path
 * from it. convertPort and settlePort turn the arguments, or the configuration's port text, into a
 * port, with the message settlePort writes captured in memory. The fixture runs loadConfiguration
 * from inside a temporary tree, so the relative "../config" paths land in that tree.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

#include "startup/command_line.h"
#include "test_support.h"

namespace {

// The joined "-s" values are read as a URL: the host part is what follows "//" up to the next '/',
// and a value with no ':' is taken whole. Text after a ':' that is too short to hold "//" and a
// host gives an empty host.
TEST(CommandLine, HostPartTable)
{
    const struct {
        std::vector<const char*> args;
        const char* hostPart;
    } cases[] = {
        {{"zez_iredid"}, ""},
        {{"zez_iredid", "-s", "http://crmhost/some/path"}, "crmhost"},
        {{"zez_iredid", "-s", "http://crmhost:81/"}, "crmhost:81"},
        {{"zez_iredid", "-s", "https://crmhost"}, "crmhost"},
        {{"zez_iredid", "-s", "crmhost"}, "crmhost"},
        {{"zez_iredid", "-s", "crm/host"}, "crm/host"},
        {{"zez_iredid", "-s", "http:", "-s", "//joined/x"}, "joined"},
        {{"zez_iredid", "-p", "5050", "-s", "http://a/", "-debug", "-s", "b/"}, "a"},
        {{"-s", "http://name/", "x"}, "name"},  // the program name counts too
        {{"zez_iredid", "-s"}, ""},            // a trailing -s adds nothing
        {{"zez_iredid", "-s", "crm:"}, ""},     // too short after the ':'
        {{"zez_iredid", "-s", "crm:/"}, ""},
        {{"zez_iredid", "-s", "crm://"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv(c.args);
        // A real argv ends with a null pointer, but the count passed leaves it out.
        argv.push_back(nullptr);
        std::string joined = joinHostValues((int)c.args.size(), argv.data());
        EXPECT_EQ(hostPartOf(joined), c.hostPart) << joined;
    }
    // An empty host part still leaves its separator, so the path holds "//".
    EXPECT_EQ(configPathFor(""), "../config//conf.inc.php");
    EXPECT_EQ(configPathFor("crmhost:81"), "../config/crmhost:81/conf.inc.php");
}

// Behaves like atoi: leading blanks and a sign are accepted, parsing stops at the first non-digit,
// and text with no digits gives 0. Values beyond int are clamped to plus or minus 2^31, which
// settlePort rejects as an out-of-range port.
TEST(CommandLine, ConvertsLikeAtoiWithoutOverflow)
{
    const struct {
        const char* text;
        long long value;
    } cases[] = {
        {"5050", 5050}, {"  \t+81", 81}, {"-5", -5}, {"12ab", 12}, {"ab", 0}, {"", 0},
        {"99999999999999999999999999", 2147483648LL}, {"-99999999999999999999", -2147483648LL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(convertPort(c.text), c.value) << c.text;
}

// One settlePort case. portText is the cti_port text from the configuration; message is the exact
// text expected on the error stream; port, crmUrl and debug are checked only when ok is true.
struct PortCase {
    std::vector<const char*> args;
    const char* portText;
    bool ok;
    int port;
    const char* crmUrl;
    bool debug;
    const char* message;
};

TEST(CommandLine, SettlePortTable)
{
    const char* wrongScenario = "Wrong execution scenario\n";
    const char* wrongPort = "Wrong port number\n";
    // With fewer than four arguments the short form takes the port from portText (1 to 65535) and
    // always warns "Wrong execution scenario". With four or more, "-p" and "-s" may come in either
    // order, and a missing "-s", an empty URL or a port outside 1 to 65535 gives "Wrong port
    // number".
    const PortCase cases[] = {
        {{}, "5050", true, 5050, "", false, wrongScenario},
        {{"-s", "http://crm/"}, "5050", true, 5050, "", false, wrongScenario},
        {{"-s", "http://crm/", "-debug"}, "5050", true, 5050, "", false, wrongScenario},
        {{}, "", false, 0, "", false, wrongScenario},
        {{}, "0", false, 0, "", false, wrongScenario},
        {{}, "-1", false, 0, "", false, wrongScenario},
        {{}, "65536", false, 0, "", false, wrongScenario},
        {{}, "65535", true, 65535, "", false, wrongScenario},
        {{"-p", "5050", "-s", "http://crm/"}, "", true, 5050, "http://crm/", false, ""},
        {{"-s", "http://crm/", "-p", "5050"}, "", true, 5050, "http://crm/", false, ""},
        {{"-p", "5050", "-s", "http://crm/", "-debug"}, "", true, 5050, "http://crm/", true, ""},
        {{"-debug", "5050", "-p", "81"}, "", false, 0, "", false, wrongPort},
        {{"-p", "5050abc", "-s", "u"}, "", true, 5050, "u", false, ""},
        {{"-p", "5050", "-x", "http://crm/"}, "", false, 0, "", false, wrongPort},
        {{"-x", "5050", "-y", "http://crm/"}, "", false, 0, "", false, wrongPort},
        {{"-p", "0", "-s", "http://crm/"}, "", false, 0, "", false, wrongPort},
        {{"-p", "-5", "-s", "http://crm/"}, "", false, 0, "", false, wrongPort},
        {{"-p", "abc", "-s", "http://crm/"}, "", false, 0, "", false, wrongPort},
        {{"-p", "65536", "-s", "http://crm/"}, "", false, 0, "", false, wrongPort},
        {{"-p", "99999999999999999999", "-s", "http://crm/"}, "", false, 0, "", false, wrongPort},
        {{"-p", "5050", "-s", ""}, "", false, 0, "", false, wrongPort},
    };
    for (const PortCase& c : cases) {
        // Cases list only the arguments, so the program name is put in front of them here.
        std::vector<const char*> argv{"zez_iredid"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const char* arg : argv)
            shown += std::string(arg) + " ";
        argv.push_back(nullptr);
        char* message = nullptr;
        size_t messageSize = 0;
        // settlePort writes to this in-memory stream, so the exact message can be compared; it is
        // an empty string when nothing was written.
        FILE* err = open_memstream(&message, &messageSize);
        PortSettings settled;
        bool ok = settlePort((int)argv.size() - 1, argv.data(), c.portText, settled, err);
        // The buffer and its size are final only after fclose, so the stream is closed before
        // message is read.
        fclose(err);
        EXPECT_EQ(ok, c.ok) << shown;
        EXPECT_EQ(std::string(message), c.message) << shown;
        if (ok) {
            EXPECT_EQ(settled.port, c.port) << shown;
            EXPECT_EQ(settled.crmUrl, c.crmUrl) << shown;
            EXPECT_EQ(settled.debugRequest, c.debug) << shown;
        }
        free(message);
    }
}

// Runs loadConfiguration from tree/cti, as the daemon would run.
class ConfigurationLocation : public testing::Test {
protected:
    void SetUp() override
    {
        // Both directories sit side by side, so "../config" seen from cti names tree/config.
        makeDirs(tree / "cti");
        makeDirs(tree / "config");
        // The working directory is saved so that TearDown can restore it; getcwd returns the
        // buffer it was given on success.
        ASSERT_EQ(getcwd(saved, sizeof saved), saved);
        ASSERT_EQ(chdir((tree / "cti").c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(saved), 0); }

    bool load(std::vector<const char*> args, StartupValues& values, std::string& message)
    {
        args.insert(args.begin(), "zez_iredid");
        char* text = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        args.push_back(nullptr);
        bool ok = loadConfiguration((int)args.size() - 1, args.data(), values, out);
        fclose(out);
        // The text is copied into message before its buffer is freed.
        message = text;
        free(text);
        return ok;
    }

    TempDir tree;
    char saved[4096];
};

// A generic configuration with all four settings the tests read back.
const char kComplete[] = "$config['cti_port'] = '5050';\n$config['log_path'] = '../logs';\n"
                         "$config['profiles'] = '../profiles/';\n$config['tmp'] = '../tmp/';\n";

TEST_F(ConfigurationLocation, PerHostFileWinsAndFallbackIsSilent)
{
    // The per-host file has no cti_port line, which shows whether the two files are merged.
    writeFile(tree / "config/conf.inc.php", kComplete);
    makeDirs(tree / "config/crmhost:81");
    writeFile(tree / "config/crmhost:81/conf.inc.php",
              "$config['log_path'] = '/host/logs';\n$config['profiles'] = '/host/profiles/';\n");
    StartupValues values;
    std::string message;
    ASSERT_TRUE(load({"-p", "1", "-s", "http://crmhost:81/crm/"}, values, message));
    EXPECT_EQ(values.configPath, "../config/crmhost:81/conf.inc.php");
    EXPECT_EQ(values.logDir, "/host/logs");
    // The per-host file is used on its own: no port is taken from the generic file.
    EXPECT_EQ(values.portText, "");
    EXPECT_EQ(message, "");

    // There is no directory for otherhost, so the generic file is read, yet configPath still shows
    // the per-host path as it was formed.
    ASSERT_TRUE(load({"-p", "1", "-s", "http://otherhost/crm/"}, values, message));
    EXPECT_EQ(values.configPath, "../config/otherhost/conf.inc.php");
    EXPECT_EQ(values.portText, "5050");
    EXPECT_EQ(values.logDir, "../logs");
    EXPECT_EQ(values.profilesDir, "../profiles/");
    EXPECT_EQ(values.tmpDir, "../tmp/");
    EXPECT_EQ(message, "");
}

TEST_F(ConfigurationLocation, SettingsMessageShowsThePathAsFormed)
{
    StartupValues values;
    std::string message;
    EXPECT_FALSE(load({}, values, message));
    EXPECT_EQ(message, "Can't get CRM settings. does ../config//conf.inc.php or ../config/conf.inc.php exist?\n");

    // A file that lacks the profiles setting counts as failed settings, just like a missing file.
    writeFile(tree / "config/conf.inc.php", "$config['log_path'] = '../logs';\n");  // no profiles
    EXPECT_FALSE(load({"-s", "http://crm:81/"}, values, message));
    EXPECT_EQ(message, "Can't get CRM settings. does ../config/crm:81/conf.inc.php or ../config/conf.inc.php exist?\n");

    // There but unreadable: a directory in its place fails even for root.
    ASSERT_EQ(unlink((tree / "config/conf.inc.php").c_str()), 0);
    makeDirs(tree / "config/conf.inc.php");
    EXPECT_FALSE(load({}, values, message));
    EXPECT_EQ(message, "Can't get CRM settings. does ../config//conf.inc.php or ../config/conf.inc.php exist?\n");
}

}  // namespace
