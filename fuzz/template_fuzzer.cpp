// The template renderer. Input: a flags byte (which inputs are absent), four
// bytes of port, then template, CRM URL and user id separated by zero bytes
// (a zero byte ends a text anyway). The result must equal a straightforward
// in-place rendering done here, and a template without placeholders must
// come back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "service/template.h"
#include "template_input.h"

static const char* const kPlaceholders[] = {"%{HOST}%", "%{PORT}%", "%{CRM_URL}%", "%{USER_ID}%"};

static std::string modelHost(const std::string& url)
{
    size_t slashes = url.find("//");
    if (slashes == std::string::npos)
        return url;
    size_t end = url.find('/', slashes + 2);
    return url.substr(slashes + 2, end == std::string::npos ? std::string::npos : end - slashes - 2);
}

static void modelPass(std::string& text, const std::string& placeholder, const std::string& value)
{
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

static std::string modelRender(std::string text, const std::string& url, int port, const std::string& user)
{
    modelPass(text, kPlaceholders[0], modelHost(url));
    modelPass(text, kPlaceholders[1], std::to_string(port));
    modelPass(text, kPlaceholders[2], url);
    modelPass(text, kPlaceholders[3], user);
    return text;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TemplateInput input;
    if (!readTemplateInput(data, size, &input))
        return 0;
    const uint8_t flags = input.choice;
    const int32_t port = input.port;
    const std::string &tpl = input.tpl, &url = input.url, &user = input.user;

    std::string host = crmHostOf(url.c_str());
    if (host != modelHost(url) || url.find(host) == std::string::npos)
        abort();

    const char* tplArg = (flags & 1) ? nullptr : tpl.c_str();
    const char* urlArg = (flags & 2) ? nullptr : url.c_str();
    const char* userArg = (flags & 4) ? nullptr : user.c_str();
    std::optional<std::string> text = renderTemplate(tplArg, urlArg, port, userArg);
    if (!tplArg || !urlArg || !userArg) {
        if (text)
            abort();
        return 0;
    }
    if (!text || *text != modelRender(tpl, url, port, user))
        abort();
    bool hasPlaceholder = false;
    for (const char* p : kPlaceholders)
        hasPlaceholder = hasPlaceholder || tpl.find(p) != std::string::npos;
    if (!hasPlaceholder && *text != tpl)
        abort();
    return 0;
}
