// The template rules: the daemon's host piece and its rendering against the
// reference (tests/template_reference.h). Input: a flags byte (which inputs
// the reference is given as absent), four bytes of port, then template, CRM
// URL and user id separated by zero bytes (a zero byte ends a text anyway).
// The host piece must be the reference's and lie in the URL; the rendering,
// its length and its pieces joined, must equal the reference's, which gives
// nothing for an absent input; a template without placeholders must come
// back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "service/template.h"
#include "template_input.h"
#include "template_reference.h"

static const char* const kPlaceholders[] = {"%{HOST}%", "%{PORT}%", "%{CRM_URL}%", "%{USER_ID}%"};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TemplateInput input;
    if (!readTemplateInput(data, size, &input))
        return 0;
    const uint8_t flags = input.choice;
    const int32_t port = input.port;
    const std::string &tpl = input.tpl, &url = input.url, &user = input.user;

    std::string host = crmHostOf(url.c_str());
    if (host != referenceHost(url) || url.find(host) == std::string::npos)
        abort();

    const char* tplArg = (flags & 1) ? nullptr : tpl.c_str();
    const char* urlArg = (flags & 2) ? nullptr : url.c_str();
    const char* userArg = (flags & 4) ? nullptr : user.c_str();
    if ((!tplArg || !urlArg || !userArg) && renderTemplate(tplArg, urlArg, port, userArg))
        abort();

    std::optional<std::string> expected = renderTemplate(tpl.c_str(), url.c_str(), port, user.c_str());
    FilledTemplate filled = fillTemplate(tpl.c_str(), url.c_str(), port);
    std::string text = joinPieces(filled, user, 2 * filled.userIdAt.size() + 1);
    if (!expected || renderedLength(filled, user.size()) != expected->size() || text != *expected)
        abort();
    bool hasPlaceholder = false;
    for (const char* p : kPlaceholders)
        hasPlaceholder = hasPlaceholder || tpl.find(p) != std::string::npos;
    if (!hasPlaceholder && text != tpl)
        abort();
    return 0;
}
