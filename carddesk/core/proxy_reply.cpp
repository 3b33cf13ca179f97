#include "proxy_reply.h"

#include <cstring>

namespace {

// "HTTP/1.x", a blank, the three-digit status code and at least one more byte.
const int MinimumStatusLine = 12;
const int BlankOffset = 8;
const int StatusOffset = 9;

} // namespace

ProxyStatusLine JudgeProxyStatusLine(const char *line, int length)
{
    ProxyStatusLine result;
    if (line == nullptr || length < MinimumStatusLine)
        return result;
    if (line[BlankOffset] != ' ') {
        result.verdict = ProxyReply::Incorrect;
        return result;
    }
    result.verdict = line[StatusOffset] == '2' ? ProxyReply::Established : ProxyReply::Refused;

    // The status is read as a C string: a NUL byte in the line ends it.
    const char *status = line + StatusOffset;
    const void *nul = std::memchr(status, '\0', static_cast<size_t>(length - StatusOffset));
    size_t end = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - status)
                                : static_cast<size_t>(length - StatusOffset);
    while (end > 0 && (status[end - 1] == '\n' || status[end - 1] == '\r'))
        --end;
    result.status.assign(status, end);
    return result;
}
