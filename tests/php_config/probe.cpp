// Prints what the daemon's configuration reader yields, for the differential
// test against PHP. Each input line is a file path, a tab, and keys in hex
// separated by spaces; for each key one output line follows, the value that
// readSetting gives, in hex (empty for a missing setting). Hex keeps bytes
// that are not text (zero bytes, line breaks, high bytes) intact both ways.
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "settings/crm_settings.h"

static std::string fromHex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return bytes;
}

static std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos)
            return 2;
        // Start-up's own sequence: a store on the heap, one parse, lookups.
        std::unique_ptr<CrmSettings> settings(new CrmSettings(line.substr(0, tab)));
        settings->parse();
        std::istringstream keys(line.substr(tab + 1));
        std::string key;
        while (keys >> key)
            std::cout << toHex(settings->readSetting(fromHex(key))) << '\n';
    }
    return std::cout.good() ? 0 : 1;
}
