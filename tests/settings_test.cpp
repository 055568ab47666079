/*
 * Tests the PHP config reader at three levels. Single lines go through matchSettingLine, comment
 * state goes through CommentTracker, and whole files go through CrmSettings, which is built on a
 * path, filled by parse() and then queried with readSetting(). File tests write a real file under
 * a TempDir so that parse() reads it from disk.
 */
#include <gtest/gtest.h>

#include <memory>

#include "settings/crm_settings.h"
#include "settings/php_config_reader.h"
#include "test_support.h"

namespace {

// When key is null, only the failed match is checked; otherwise key and value must both come out
// as given.
struct LineCase {
    const char* line;
    const char* key;  // null: the line gives no entry
    const char* value;
};

// The value is the first single-quoted string after the key, wherever it stands, so the db row
// gives host and the cti_port row takes 4000 from its trailing comment. A backslash does not
// escape, so 'a\'b' stops at a\. Only lowercase data_paths takes its second bracket as the key,
// and then it must have one.
const LineCase kLineCases[] = {
    {"$config['log_path'] = '/var/log/crm/';", "log_path", "/var/log/crm/"},
    {"$config['data_paths']['profiles'] = '/srv/crm/profiles/';", "profiles", "/srv/crm/profiles/"},
    {" \t$config['tmp'] = '/t/';", "tmp", "/t/"},
    {"$config['tmp']\t=\t'/t/'", "tmp", "/t/"},
    {"$config['tmp']'/t/';", "tmp", "/t/"},
    {"$config['tmp'] = ' spaced ';", "tmp", " spaced "},
    {"$config['tmp'] = 'a\\'b';", "tmp", "a\\"},
    {"$config['tmp'] = '/t/'; $config['x'] = 'y';", "tmp", "/t/"},
    {"$config['tmp'] = '/t/';\r", "tmp", "/t/"},
    {"$config['db']['host'] = 'localhost';", "db", "host"},
    {"$config['data_paths']['a']['b'] = 'v';", "a", "b"},
    {"$config['Data_Paths']['tmp'] = '/t/';", "Data_Paths", "tmp"},
    {"$config['cti_port'] = 5050; // was '4000'", "cti_port", "4000"},
    {"$config[ 'x' ] = 'y';", nullptr, nullptr},
    {"$config[\"x\"] = 'y';", nullptr, nullptr},
    {"$config ['x'] = 'y';", nullptr, nullptr},
    {"$config['x'] = \"y\";", nullptr, nullptr},
    {"$config['x'] = 5050;", nullptr, nullptr},
    {"$config['x'] = true;", nullptr, nullptr},
    {"$config['x'] = '';", nullptr, nullptr},
    {"$config[''] = 'y';", nullptr, nullptr},
    {"$config['data_paths'][''] = 'y';", nullptr, nullptr},
    {"$config['data_paths'] = array('tmp' => '/t/');", nullptr, nullptr},
    {"$config['data_paths'] = '/t/';", nullptr, nullptr},
    {"$config['x'] = 'unterminated;", nullptr, nullptr},
    {"$config['x", nullptr, nullptr},
    {"$settings['x'] = 'y';", nullptr, nullptr},
};

TEST(ConfigReader, LineTable)
{
    for (const LineCase& c : kLineCases) {
        // Both outputs start non-empty, so a match that never sets them shows up as "unset".
        std::string key = "unset", value = "unset";
        bool matched = matchSettingLine(c.line, key, value);
        if (c.key == nullptr) {
            EXPECT_FALSE(matched) << c.line;
        } else {
            EXPECT_TRUE(matched) << c.line;
            EXPECT_EQ(key, c.key) << c.line;
            EXPECT_EQ(value, c.value) << c.line;
        }
    }
}

// Lines go in order through one tracker, so an open block comment carries over; commented[i] is
// the verdict for lines[i].
struct CommentCase {
    std::vector<const char*> lines;
    std::vector<bool> commented;
};

TEST(ConfigReader, CommentedOutLines)
{
    const CommentCase cases[] = {
        {{"// $config['a'] = 'b';", "  # x", "\t* x", "$config['a'] = 'b'; // x"}, {true, true, true, false}},
        {{"/* opens", "$config['a'] = 'b';", "closes */ $config['a'] = 'c';", "$config['a'] = 'd';"},
         {true, true, true, false}},
        {{"/* alone */", "$config['a'] = 'b';"}, {true, false}},
        {{"/*/ still open", "x */", "y"}, {true, true, false}},
        {{"$x = 1; /* not at the start", "$config['a'] = 'b';"}, {false, false}},
        {{"  /**", "   * doc", "   */", "$config['a'] = 'b';"}, {true, true, true, false}},
    };
    for (const CommentCase& c : cases) {
        CommentTracker tracker;
        for (size_t i = 0; i < c.lines.size(); i++)
            EXPECT_EQ(tracker.isCommentedOut(c.lines[i]), c.commented[i]) << c.lines[i];
    }
}

std::unique_ptr<CrmSettings> parsed(const std::string& path)
{
    std::unique_ptr<CrmSettings> settings(new CrmSettings(path));
    settings->parse();
    return settings;
}

// The later data_paths profiles entry overrides the plain '/old/' one, so both shapes share one
// set of keys; data_paths itself is never stored.
TEST(ConfigReader, LastActiveDefinitionWinsAcrossBothShapes)
{
    TempDir dir;
    writeFile(dir / "conf.inc.php",
              "<?php\n"
              "// $config['cti_port'] = '4000';\n"
              "$config['cti_port'] = '5050';\n"
              "$config['profiles'] = '/old/';\n"
              "/*\n"
              "$config['log_path'] = '/disabled/';\n"
              "*/\n"
              "$config['log_path'] = '/var/log/crm/';\n"
              "$config['data_paths']['profiles'] = '/srv/profiles/';\n"
              "# $config['tmp'] = '/disabled/';\n");
    auto settings = parsed(dir / "conf.inc.php");
    EXPECT_EQ(settings->readSetting("cti_port"), "5050");
    EXPECT_EQ(settings->readSetting("log_path"), "/var/log/crm/");
    EXPECT_EQ(settings->readSetting("profiles"), "/srv/profiles/");
    EXPECT_EQ(settings->readSetting("tmp"), "");
    EXPECT_EQ(settings->readSetting("data_paths"), "");
}

// A CR before the newline, blank lines and a last line without a newline must read the same.
TEST(ConfigReader, CrlfAndMissingFinalNewlineReadLikeLf)
{
    TempDir dir;
    writeFile(dir / "lf.php", "<?php\n$config['a'] = '1';\n\n$config['b'] = '2';");
    writeFile(dir / "crlf.php", "<?php\r\n$config['a'] = '1';\r\n\r\n$config['b'] = '2';\r\n");
    for (const char* name : {"lf.php", "crlf.php"}) {
        auto settings = parsed(dir / name);
        EXPECT_EQ(settings->readSetting("a"), "1") << name;
        EXPECT_EQ(settings->readSetting("b"), "2") << name;
    }
}

// A missing path, a directory and a store never parsed all answer an empty string.
TEST(SettingsStore, UnreadableOrUnparsedStoreAnswersEmpty)
{
    TempDir dir;
    writeFile(dir / "conf.inc.php", "$config['a'] = '1';\n");
    EXPECT_EQ(parsed(dir / "missing.php")->readSetting("a"), "");
    EXPECT_EQ(parsed(dir.path())->readSetting("a"), "");  // a directory
    CrmSettings unparsed(dir / "conf.inc.php");
    EXPECT_EQ(unparsed.readSetting("a"), "");
}

// Lookups do no case folding, trimming or prefix matching.
TEST(SettingsStore, LookupsAreByTheExactKey)
{
    TempDir dir;
    writeFile(dir / "conf.inc.php", "$config['cti_port'] = '5050';\n");
    auto settings = parsed(dir / "conf.inc.php");
    EXPECT_EQ(settings->readSetting("cti_port"), "5050");
    EXPECT_EQ(settings->readSetting("CTI_PORT"), "");
    EXPECT_EQ(settings->readSetting("cti_port "), "");
    EXPECT_EQ(settings->readSetting("cti_"), "");
}

}  // namespace
