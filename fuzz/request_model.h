// The request rules as the protocol states them, for the fuzzers to hold the
// daemon's reading of a request against: "TERM" as the whole text, then
// "SELFTEST" anywhere, then the fields. A field is its name found anywhere
// (the first time), and its value every byte after the name up to the next
// '&'; with no '&' after it the field is absent. A notification query may
// carry a wait in whole seconds. A text with no user id that starts with
// "GET /metrics", followed by nothing, a space, '?', CR or LF, is a scrape.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "service/request.h"

// The text that one read of at most 4096 bytes makes: up to its first zero byte.
inline std::string requestText(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), std::min<size_t>(size, 4096));
    return text.substr(0, text.find('\0'));
}

inline std::optional<std::string> modelField(const std::string& text, const std::string& name)
{
    size_t found = text.find(name);
    if (found == std::string::npos)
        return std::nullopt;
    size_t start = found + name.size(), end = text.find('&', start);
    if (end == std::string::npos)
        return std::nullopt;
    return text.substr(start, end - start);
}

struct ModelRequest {
    RequestKind kind;
    std::optional<std::string> userId, xml;
    int waitSeconds = 0;
};

// A notification query's wait: a value of decimal digits alone, read as a
// number and counted as 50 above that; anything else, an empty value
// included, is no wait.
inline int modelWait(const std::optional<std::string>& value)
{
    if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos)
        return 0;
    std::string digits = value->substr(std::min(value->find_first_not_of('0'), value->size()));
    return digits.size() > 2 ? 50 : std::min(digits.empty() ? 0 : std::stoi(digits), 50);
}

inline ModelRequest modelRequest(const std::string& text)
{
    if (text == "TERM")
        return {RequestKind::Stop, std::nullopt, std::nullopt};
    if (text.find("SELFTEST") != std::string::npos)
        return {RequestKind::SelfTest, std::nullopt, std::nullopt};
    std::optional<std::string> userId = modelField(text, "userid=");
    if (!userId) {
        bool scrape = text.rfind("GET /metrics", 0) == 0
            && (text.size() == 12 || std::string(" ?\r\n").find(text[12]) != std::string::npos);
        return {scrape ? RequestKind::Metrics : RequestKind::Unknown, std::nullopt, std::nullopt};
    }
    std::optional<std::string> xml = modelField(text, "xml=");
    if (!xml)
        return {RequestKind::Template, userId, xml};
    return {RequestKind::Notification, userId, xml, modelWait(modelField(text, "wait="))};
}
