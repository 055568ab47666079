#include "service/template.h"

#include <cstdio>
#include <cstring>

std::string crmHostOf(const char* crmUrl)
{
    const char* start = strstr(crmUrl, "//");
    if (start == nullptr)
        return crmUrl;
    start += 2;
    const char* end = strchr(start, '/');
    return end == nullptr ? std::string(start) : std::string(start, end - start);
}

// Each search resumes after the value just inserted, so a value is never
// searched by its own pass, while later passes do see it.
static void replaceAll(std::string& text, const char* placeholder, const std::string& value)
{
    size_t found = text.find(placeholder);
    if (found == std::string::npos)
        return;
    const size_t length = strlen(placeholder);
    std::string out;
    out.reserve(text.size() + value.size());
    size_t from = 0;
    for (; found != std::string::npos; found = text.find(placeholder, from)) {
        out.append(text, from, found - from);
        out += value;
        from = found + length;
    }
    out.append(text, from, std::string::npos);
    text.swap(out);
}

std::optional<std::string> renderTemplate(const char* templateText, const char* crmUrl, int port, const char* userId)
{
    if (templateText == nullptr || crmUrl == nullptr || userId == nullptr)
        return std::nullopt;
    std::string text(templateText);
    char portText[16];
    snprintf(portText, sizeof portText, "%d", port);
    replaceAll(text, "%{HOST}%", crmHostOf(crmUrl));
    replaceAll(text, "%{PORT}%", portText);
    replaceAll(text, "%{CRM_URL}%", crmUrl);
    replaceAll(text, "%{USER_ID}%", userId);
    return text;
}
