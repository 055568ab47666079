// The daemon's answers, written out from the protocol's answer table rather
// than from the daemon's code: the tests and the fuzzers compare with these.
#pragma once

#include <string>

// An HTTP answer: the head line by line, an empty line, the body.
inline std::string httpAnswer(const std::string& body)
{
    return std::string("HTTP/1.1 200 OK\r\n")
        + "Expires: -1\r\n"
        + "Server: zez_iredid\r\n"
        + "Connection: close\r\n"
        + "Content-Encoding: text/plain\r\n"
        + "Content-Length: " + std::to_string(body.size()) + "\r\n"
        + "\r\n"
        + body;
}

const std::string kSelfTestAnswer = httpAnswer("OK");
const std::string kNoNotification = httpAnswer("0");
// A scrape's answer starts so; its figures change from one to the next.
const std::string kMetricsHead = "HTTP/1.0 200 OK\r\n"
                                 "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                                 "Connection: close\r\n"
                                 "Content-Length: ";
// The bare answers, without any framing.
const std::string kStopAnswer = "OK";
const std::string kUnknownAnswer = "ICNUYR";
