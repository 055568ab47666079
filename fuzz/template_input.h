// The input both template targets take: a choice byte, four bytes of port,
// then template, CRM URL and user id separated by zero bytes (a zero byte
// ends a text anyway); and the daemon's rendering, as its pieces go out.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "service/template.h"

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

// The rendering for the user id, joined from its pieces taken room at a
// time; aborts on a piece that is empty or not where it must lie.
inline std::string joinPieces(const FilledTemplate& filled, const std::string& userId, size_t room)
{
    PieceCursor cursor{filled, userId.c_str(), userId.size()};
    std::vector<struct iovec> batch(room);
    const char* text = filled.text.data();
    std::string joined;
    while (!cursor.done()) {
        size_t count = nextPieces(cursor, batch.data(), room);
        if (count == 0 && !cursor.done())
            abort();
        for (size_t i = 0; i < count; i++) {
            const char* piece = (const char*)batch[i].iov_base;
            size_t length = batch[i].iov_len;
            // Never empty, and never a copy: the user id or a stretch of the text.
            if (length == 0 || (piece != userId.c_str() && (piece < text || piece + length > text + filled.text.size())))
                abort();
            joined.append(piece, length);
        }
    }
    return joined;
}
