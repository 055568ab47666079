#include "settings/php_config_reader.h"

#include <istream>

#include "settings/crm_settings.h"

static const char kMarker[] = "$config['";
static const size_t kMarkerLength = sizeof kMarker - 1;

bool matchSettingLine(const std::string& line, std::string& key, std::string& value)
{
    const size_t npos = std::string::npos;
    size_t start = line.find(kMarker);
    if (start == npos)
        return false;
    start += kMarkerLength;
    size_t end = line.find("']", start);
    if (end == npos)
        return false;
    std::string name = line.substr(start, end - start);
    // Only the data_paths group is understood as a second level; for any other
    // key a further index is not recognised and its text becomes the value.
    if (name == "data_paths") {
        size_t sub = line.find("['", end);
        if (sub == npos)
            return false;
        sub += 2;
        end = line.find("']", sub);
        if (end == npos)
            return false;
        name = line.substr(sub, end - sub);
    }
    if (name.empty())
        return false;
    size_t open = line.find('\'', end + 1);
    if (open == npos)
        return false;
    size_t close = line.find('\'', open + 1);
    if (close == npos || close == open + 1)
        return false;
    key = name;
    value = line.substr(open + 1, close - open - 1);
    return true;
}

bool CommentTracker::isCommentedOut(const std::string& line)
{
    size_t first = line.find_first_not_of(" \t\r\f\v");
    if (insideBlock) {
        if (line.find("*/") != std::string::npos)
            insideBlock = false;
        return true;
    }
    if (first == std::string::npos)
        return false;
    if (line.compare(first, 2, "/*") == 0) {
        insideBlock = line.find("*/", first + 2) == std::string::npos;
        return true;
    }
    return line.compare(first, 2, "//") == 0 || line[first] == '#' || line[first] == '*';
}

// Reads line by line, without rewinding. The stream state is tested before
// each read and every line read is handled, so a last line without a newline
// counts, and a read error ends reading like the end of the file.
void CrmSettings::parse()
{
    if (!configFile || !configFile->is_open())
        return;
    entries.clear();
    std::istream in(configFile.get());
    CommentTracker comments;
    std::string line, key, value;
    while (in.good()) {
        std::getline(in, line);
        if (line.empty() || comments.isCommentedOut(line))
            continue;
        if (matchSettingLine(line, key, value))
            addSetting(key, value);
    }
}
