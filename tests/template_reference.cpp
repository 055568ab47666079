/*
 * Reference host extraction and template filling, done one placeholder at a time with plain string
 * replacement, so the tests can compare the daemon's piecewise rendering against it.
 */
#include "template_reference.h"

std::string referenceHost(const std::string& crmUrl)
{
    size_t slashes = crmUrl.find("//");
    if (slashes == std::string::npos)
        return crmUrl;
    size_t end = crmUrl.find('/', slashes + 2);
    return crmUrl.substr(slashes + 2, end == std::string::npos ? std::string::npos : end - slashes - 2);
}

// One pass: each placeholder replaced where it stands, the search going on
// after the value just put in.
static void fillIn(std::string& text, const std::string& placeholder, const std::string& value)
{
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

std::optional<std::string> renderTemplate(const char* templateText, const char* crmUrl, int port, const char* userId)
{
    if (templateText == nullptr || crmUrl == nullptr || userId == nullptr)
        return std::nullopt;
    std::string text = templateText;
    fillIn(text, "%{HOST}%", referenceHost(crmUrl));
    fillIn(text, "%{PORT}%", std::to_string(port));
    fillIn(text, "%{CRM_URL}%", crmUrl);
    fillIn(text, "%{USER_ID}%", userId);
    return text;
}
