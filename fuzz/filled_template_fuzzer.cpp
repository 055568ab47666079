// The answer a connection process sends for a template query, against the
// reference rendering (tests/template_reference.h). Input: a choice byte (how many pieces a batch
// holds here; whether the answer goes out through a small send buffer), four
// bytes of port, then template, CRM URL and user id separated by zero bytes.
// The pieces, joined, must be the rendering, and the answer handleRequest
// writes must be that rendering framed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "expected_answers.h"
#include "service/request.h"
#include "service/template.h"
#include "template_input.h"
#include "template_reference.h"

static const size_t kRequestSize = 4096;

// handleRequest's answer to request, read while it is written.
static std::string exchange(const std::string& request, const FilledTemplate& filled, bool smallBuffer)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        abort();
    int size = 4096;
    if (smallBuffer)
        setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (write(pair[0], request.data(), request.size()) != (ssize_t)request.size())
        abort();
    std::string answer;
    std::thread client([&] {
        char buf[65536];
        ssize_t got;
        while ((got = read(pair[0], buf, sizeof buf)) > 0)
            answer.append(buf, (size_t)got);
    });
    handleRequest(pair[1], nullptr, "/nonexistent/", &filled);
    close(pair[1]);
    client.join();
    close(pair[0]);
    return answer;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TemplateInput in;
    if (!readTemplateInput(data, size, &in))
        return 0;
    const std::string& user = in.user;
    std::optional<std::string> expected = renderTemplate(in.tpl.c_str(), in.url.c_str(), in.port, user.c_str());
    FilledTemplate filled = fillTemplate(in.tpl.c_str(), in.url.c_str(), in.port);
    if (!expected || renderedLength(filled, user.size()) != expected->size())
        abort();
    if (joinPieces(filled, user, 1 + (in.choice & 63)) != *expected)
        abort();

    // Through the request protocol, when the user id can be asked for whole.
    std::string request = "userid=" + user + "&";
    if (request.size() > kRequestSize || user.find('&') != std::string::npos)
        return 0;
    std::string classified = request;
    Request asked = classifyRequest(&classified[0]);
    if (asked.kind != RequestKind::Template || asked.userId != user)
        return 0;
    if (exchange(request, filled, in.choice & 64) != httpAnswer(*expected))
        abort();
    return 0;
}
