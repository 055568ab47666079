#include "settings/crm_settings.h"

#include <sys/stat.h>

CrmSettings::CrmSettings(const std::string& path) : configFile(new std::filebuf)
{
    // Only a regular file is read: a FIFO would hang the start, a device
    // could feed it without end.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        configFile->open(path, std::ios::in | std::ios::binary);
}

CrmSettings::~CrmSettings()
{
    if (configFile && configFile->is_open())
        configFile->close();
}

std::string CrmSettings::readSetting(const std::string& key) const
{
    auto found = entries.find(key);
    return found == entries.end() ? std::string() : found->second;
}

void CrmSettings::addSetting(const std::string& key, const std::string& value)
{
    entries[key] = value;
}
