// Field extraction and request classification, fed the bytes one read could
// deliver. The expected values come from a plain std::string model of the
// field rule, so a disagreement shows up as a crash with the input saved.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/request.h"

static const size_t kRequestSize = 4096;

// The field rule: first occurrence of name anywhere, value up to the next
// '&'; no '&' after it means absent.
static bool modelField(const std::string& text, const char* name, std::string& value)
{
    size_t found = text.find(name);
    if (found == std::string::npos)
        return false;
    size_t start = found + strlen(name);
    size_t end = text.find('&', start);
    if (end == std::string::npos)
        return false;
    value = text.substr(start, end - start);
    return true;
}

static void checkField(const char* name, const char* text)
{
    std::string expected;
    bool present = modelField(text, name, expected);
    char* value = extractField(name, text);
    if (present != (value != nullptr))
        abort();
    if (value != nullptr && (expected != value || strchr(value, '&') != nullptr))
        abort();
    free(value);
}

static RequestKind modelKind(const std::string& text)
{
    std::string value;
    if (text == "TERM")
        return RequestKind::Stop;
    if (text.find("SELFTEST") != std::string::npos)
        return RequestKind::SelfTest;
    if (!modelField(text, "userid=", value))
        return RequestKind::Unknown;
    return modelField(text, "xml=", value) ? RequestKind::Notification : RequestKind::Template;
}

static void checkClassification(const char* text)
{
    std::string model = text;
    char copy[kRequestSize + 1];
    memcpy(copy, text, sizeof copy);
    Request request = classifyRequest(copy);
    if (request.kind != modelKind(model))
        abort();
    bool query = request.kind == RequestKind::Notification || request.kind == RequestKind::Template;
    if (query != (request.userId != nullptr) || (request.kind == RequestKind::Notification) != (request.xml != nullptr))
        abort();
    // The values, ended in place, are exactly what extraction copies out.
    std::string value;
    if (query && (!modelField(model, "userid=", value) || value != request.userId))
        abort();
    if (request.xml != nullptr && (!modelField(model, "xml=", value) || value != request.xml))
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // As handleRequest sees it: at most one read's worth, NUL-terminated.
    char text[kRequestSize + 1] = {};
    memcpy(text, data, size < kRequestSize ? size : kRequestSize);
    checkField("userid=", text);
    checkField("xml=", text);
    checkClassification(text);
    return 0;
}
