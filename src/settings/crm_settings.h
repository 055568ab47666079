// Key/value settings taken from the CRM's PHP configuration file.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <string>

class CrmSettings {
public:
    // Opens the file read-only; a file that cannot be opened leaves the store
    // empty, and nothing is reported.
    explicit CrmSettings(const std::string& path);
    virtual ~CrmSettings();

    CrmSettings(const CrmSettings&) = delete;
    CrmSettings& operator=(const CrmSettings&) = delete;

    // Reads the file once from where it stands; see php_config_reader.cpp.
    void parse();

    // A copy of the value stored for key, or empty text when there is none.
    std::string readSetting(const std::string& key) const;

    // A later definition replaces an earlier one, as PHP assigns them.
    void addSetting(const std::string& key, const std::string& value);

private:
    std::map<std::string, std::string> entries;
    std::unique_ptr<std::filebuf> configFile;
};
