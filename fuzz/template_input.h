// The input both template targets take: a choice byte, four bytes of port,
// then template, CRM URL and user id separated by zero bytes (a zero byte
// ends a text anyway).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

struct TemplateInput {
    uint8_t choice;
    int32_t port;
    std::string tpl, url, user;
};

// The next zero-terminated piece of the input; empty when the input is used up.
inline std::string takeText(const uint8_t*& data, size_t& size)
{
    const uint8_t* end = static_cast<const uint8_t*>(memchr(data, 0, size));
    size_t length = end ? (size_t)(end - data) : size;
    std::string piece(reinterpret_cast<const char*>(data), length);
    size_t used = end ? length + 1 : length;
    data += used;
    size -= used;
    return piece;
}

// False when the input is too short to hold the choice and the port.
inline bool readTemplateInput(const uint8_t* data, size_t size, TemplateInput* input)
{
    if (size < 5)
        return false;
    input->choice = data[0];
    memcpy(&input->port, data + 1, sizeof input->port);
    data += 5;
    size -= 5;
    input->tpl = takeText(data, size);
    input->url = takeText(data, size);
    input->user = takeText(data, size);
    return true;
}
