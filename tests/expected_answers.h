// The daemon's answers, written out as literal text.
#pragma once

#include <string>

const std::string kSelfTestAnswer = "HTTP/1.1 200 OK\r\nExpires: -1\r\nServer: zez_iredid\r\nConnection: close\r\n"
                                    "Content-Encoding: text/plain\r\nContent-Length: 2\r\n\r\nOK";
const std::string kNoNotification = "HTTP/1.1 200 OK\r\nExpires: -1\r\nServer: zez_iredid\r\nConnection: close\r\n"
                                    "Content-Encoding: text/plain\r\nContent-Length: 1\r\n\r\n0";

inline std::string httpAnswer(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nExpires: -1\r\nServer: zez_iredid\r\nConnection: close\r\n"
           "Content-Encoding: text/plain\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\n\r\n" + body;
}
