// The line matcher behind CrmSettings::parse: just enough of PHP to find
// single-quoted string assignments to $config['key'] and
// $config['data_paths']['key'], one per line, outside comments.
#pragma once

#include <string>

// Yields the (key, value) that one line assigns, or false when it assigns none.
bool matchSettingLine(const std::string& line, std::string& key, std::string& value);

// Tracks comments from line to line: a line that starts with "//", "#" or "*",
// and every line from one that starts with "/*" through the line that closes
// it, is commented out.
class CommentTracker {
public:
    bool isCommentedOut(const std::string& line);

private:
    bool insideBlock = false;
};
