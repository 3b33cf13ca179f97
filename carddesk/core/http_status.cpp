/*
 * Decides whether a reply that should have been a protocol frame is an HTTP status line with code
 * 429. It finds the first line within 512 bytes, trims its line end, skips the version word and
 * its blanks, and then needs three digits.
 */
#include "http_status.h"

#include <cstring>

namespace {

const int MaximumStatusLine = 512;

bool IsDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

bool IsHttpTooManyRequestsResponse(const unsigned char *data, int length, std::string &statusLine)
{
    statusLine.clear();
    if (data == nullptr || length <= 11 || std::memcmp(data, "HTTP/", 5) != 0)
        return false;

    // The first line ends at the first line feed after the first byte, and is
    // looked at for no more than 512 bytes.
    const int limit = length < MaximumStatusLine ? length : MaximumStatusLine;
    int end = limit;
    for (int i = 1; i < limit; ++i) {
        if (data[i] == '\n') {
            end = i;
            break;
        }
    }
    // A CR LF or a bare LF ending is dropped. When no line feed is found, the whole 512-byte
    // window counts as the line.
    while (end > 0 && (data[end - 1] == '\r' || data[end - 1] == '\n'))
        --end;
    // At least 12 bytes, as in "HTTP/1.1 429", are needed for a version, a blank and a three-digit
    // code.
    if (end <= 11)
        return false;

    int pos = 0;
    while (pos < end && data[pos] != ' ')
        ++pos;
    if (pos == end)
        return false;
    while (pos < end && data[pos] == ' ')
        ++pos;
    if (end - pos < 3)
        return false;
    if (!IsDigit(data[pos]) || !IsDigit(data[pos + 1]) || !IsDigit(data[pos + 2]))
        return false;

    statusLine.assign(reinterpret_cast<const char *>(data), static_cast<size_t>(end));
    return data[pos] == '4' && data[pos + 1] == '2' && data[pos + 2] == '9';
}
