// The HTTP proxy's reply to the CONNECT request that opens the tunnel to the
// services server, judged one line at a time as the connection reads it.
#pragma once

#include <string>

enum class ProxyReply {
    // The status line is shorter than 12 bytes, or nothing could be read.
    Insufficient,
    // No blank after the 8-byte protocol version ("HTTP/1.x").
    Incorrect,
    // A status other than 2xx.
    Refused,
    // A 2xx status: the tunnel is open once the header has been read.
    Established,
};

struct ProxyStatusLine {
    ProxyReply verdict = ProxyReply::Insufficient;
    // For Refused and Established: the line from offset 9 (the status code)
    // up to its first NUL byte, without the line end. Empty otherwise.
    std::string status;
};

// Judges the first line of the reply. line holds what one line read gave,
// length is that read's result (0 or less when nothing was read). The header
// lines that follow are not looked at here.
ProxyStatusLine JudgeProxyStatusLine(const char *line, int length);
