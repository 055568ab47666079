// The configuration reader on a whole file. CrmSettings reads the file the
// way start-up does; a model built here line by line (its own split and its
// own statement of the comment rule, the one-line matcher shared) must agree
// with every lookup, and every matched line must satisfy the matcher's
// promises.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "settings/crm_settings.h"
#include "settings/php_config_reader.h"

// The file lives in memory: rewriting a disk file thousands of times a second
// makes the file system, not the reader, the cost of every run.
static int fileFd = -1;
static std::string filePath;

static void setUp()
{
    fileFd = memfd_create("conf.inc.php", 0);
    if (fileFd < 0)
        abort();
    filePath = "/proc/self/fd/" + std::to_string(fileFd);
}

static void writeInput(const uint8_t* data, size_t size)
{
    if (ftruncate(fileFd, 0) != 0 || pwrite(fileFd, data, size, 0) != (ssize_t)size)
        abort();
}

// The comment rule as a state machine over whole lines, from its statement:
// outside a block, a line whose first non-blank characters are "//", "#" or
// "*" is commented out, and so is one whose first are "/*", which opens a
// block unless a "*/" follows the opener on that line; inside a block every
// line is commented out, and the first that holds "*/" closes the block.
class CommentMachine {
public:
    // Whether the line is commented out; moves on to the state for the next.
    bool commentedOut(const std::string& line)
    {
        static const struct {
            State from;
            Kind kind;
            bool commented;
            State to;
        } kSteps[] = {
            {Code, Plain, false, Code},          {Code, LineComment, true, Code},
            {Code, OpensBlock, true, Block},     {Code, OpensAndCloses, true, Code},
            {Block, HoldsCloser, true, Code},    {Block, Plain, true, Block},
        };
        Kind kind = state == Block ? (line.find("*/") != std::string::npos ? HoldsCloser : Plain) : kindOutside(line);
        for (const auto& step : kSteps)
            if (step.from == state && step.kind == kind) {
                state = step.to;
                return step.commented;
            }
        abort();
    }

private:
    enum State { Code, Block };
    enum Kind { Plain, LineComment, OpensBlock, OpensAndCloses, HoldsCloser };

    static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

    static Kind kindOutside(const std::string& line)
    {
        size_t first = 0;
        while (first < line.size() && blank(line[first]))
            first++;
        std::string start = line.substr(first);
        if (start.rfind("/*", 0) == 0)
            return start.find("*/", 2) == std::string::npos ? OpensBlock : OpensAndCloses;
        if (start.rfind("//", 0) == 0 || start.rfind("#", 0) == 0 || start.rfind("*", 0) == 0)
            return LineComment;
        return Plain;
    }

    State state = Code;
};

static void checkMatch(const std::string& line, const std::string& key, const std::string& value)
{
    size_t marker = line.find("$config['");
    if (marker == std::string::npos || key.empty() || value.empty())
        abort();
    if (key.find("']") != std::string::npos || value.find('\'') != std::string::npos)
        abort();
    // Both come from the line itself, the key after the marker and the value
    // after the key.
    size_t at = line.find(key, marker + 9);
    if (at == std::string::npos || line.find("'" + value + "'", at + key.size()) == std::string::npos)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (filePath.empty())
        setUp();
    writeInput(data, size);
    CrmSettings settings(filePath);
    settings.parse();

    const std::string text(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> expected;
    std::map<std::string, bool> seen;  // keys met, active or not
    CommentMachine model;
    CommentTracker tracker;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        bool commented = model.commentedOut(line);
        if (tracker.isCommentedOut(line) != commented)
            abort();
        std::string key, value;
        if (!matchSettingLine(line, key, value))
            continue;
        checkMatch(line, key, value);
        seen[key] = true;
        if (!commented)
            expected[key] = value;  // the last active definition wins
    }
    for (const auto& entry : seen) {
        auto found = expected.find(entry.first);
        std::string want = found == expected.end() ? std::string() : found->second;
        if (settings.readSetting(entry.first) != want)
            abort();
    }
    return 0;
}
