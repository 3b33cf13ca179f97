// JudgeProxyStatusLine on arbitrary first lines of a proxy's reply, given as
// one line read gives them: at most 8191 bytes and a terminating NUL.
#include "fuzz_check.h"
#include "proxy_reply.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const size_t LineBuffer = 8192;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const size_t length = size < LineBuffer - 1 ? size : LineBuffer - 1;
    // Exactly the bytes read and their NUL, so that reading further is caught.
    std::vector<char> line(data, data + length);
    line.push_back('\0');
    const ProxyStatusLine reply = JudgeProxyStatusLine(line.data(), static_cast<int>(length));

    if (length < 12) {
        FUZZ_CHECK(reply.verdict == ProxyReply::Insufficient);
    } else if (data[8] != ' ') {
        FUZZ_CHECK(reply.verdict == ProxyReply::Incorrect);
    } else {
        FUZZ_CHECK(reply.verdict
                   == (data[9] == '2' ? ProxyReply::Established : ProxyReply::Refused));
    }
    if (reply.verdict != ProxyReply::Refused && reply.verdict != ProxyReply::Established) {
        FUZZ_CHECK(reply.status.empty());
    } else {
        // The status is what follows "HTTP/1.x ", cut at a NUL byte, without
        // the line end; what it leaves out of the line is NUL, CR and LF only
        // up to a NUL.
        const std::string status = reply.status;
        FUZZ_CHECK(status.size() <= length - 9);
        FUZZ_CHECK(std::memcmp(status.data(), data + 9, status.size()) == 0);
        FUZZ_CHECK(status.find('\0') == std::string::npos);
        if (!status.empty())
            FUZZ_CHECK(status.back() != '\r' && status.back() != '\n');
        size_t rest = 9 + status.size();
        while (rest < length && (data[rest] == '\r' || data[rest] == '\n'))
            ++rest;
        FUZZ_CHECK(rest == length || data[rest] == '\0');
        FUZZ_CHECK((reply.verdict == ProxyReply::Established)
                   == (!status.empty() && status[0] == '2'));
    }

    // Nothing read.
    FUZZ_CHECK(JudgeProxyStatusLine(line.data(), 0).verdict == ProxyReply::Insufficient);
    FUZZ_CHECK(JudgeProxyStatusLine(line.data(), -1).verdict == ProxyReply::Insufficient);
    return 0;
}
