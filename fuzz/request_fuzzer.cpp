// Request classification, fed the bytes one read could deliver. The kind and
// the field values must be what the protocol's rules give (request_model.h),
// so a disagreement shows up as a crash with the input saved.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "request_model.h"
#include "service/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // As handleRequest sees it: at most one read's worth, NUL-terminated.
    const std::string text = requestText(data, size);
    char copy[4096 + 1] = {};
    memcpy(copy, text.data(), text.size());
    Request request = classifyRequest(copy);
    ModelRequest model = modelRequest(text);
    if (request.kind != model.kind)
        abort();
    // The values, ended in place, are the fields' values whole: ending one
    // must never shorten the other.
    if ((request.userId != nullptr) != model.userId.has_value() || (request.xml != nullptr) != model.xml.has_value())
        abort();
    if (request.userId != nullptr && (*model.userId != request.userId || strchr(request.userId, '&') != nullptr))
        abort();
    if (request.xml != nullptr && *model.xml != request.xml)
        abort();
    if (request.waitSeconds != model.waitSeconds)
        abort();
    return 0;
}
