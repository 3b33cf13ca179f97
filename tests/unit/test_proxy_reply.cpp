/*
 * Checks JudgeProxyStatusLine, which takes a proxy's reply line and the length a line read
 * returned, and gives a verdict (Established, Refused, Insufficient or Incorrect) with the status
 * text that follows the version. One table covers the whole 2xx range, exact byte counts, text cut
 * at a NUL byte and malformed version fields. A second test passes zero and negative lengths, as a
 * failed read returns them.
 */
#include "proxy_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ProxyReply, JudgesTheStatusLine)
{
    struct Case {
        const char *name;
        std::string line; // as read, NUL bytes included
        ProxyReply verdict;
        std::string status;
    };
    // Twelve bytes ("HTTP/1.1 200") are enough for a verdict and eleven are not. A missing blank
    // at offset 8, or a version shorter than "HTTP/1.x", is Incorrect. A second blank stays in the
    // status (" 200 OK") and makes the reply Refused.
    const Case cases[] = {
        {"2xx", "HTTP/1.1 200 Connection established\r\n", ProxyReply::Established,
         "200 Connection established"},
        {"any 2xx", "HTTP/1.0 299 x\n", ProxyReply::Established, "299 x"},
        {"12 bytes", "HTTP/1.1 200", ProxyReply::Established, "200"},
        {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n", ProxyReply::Refused,
         "407 Proxy Authentication Required"},
        {"a second blank", "HTTP/1.1  200 OK\r\n", ProxyReply::Refused, " 200 OK"},
        {"cut at a NUL byte", std::string("HTTP/1.1 403 Ab\0cd\r\n", 20), ProxyReply::Refused,
         "403 Ab"},
        {"NUL as the status", std::string("HTTP/1.1 \0\0\0\r\n", 14), ProxyReply::Refused, ""},
        {"11 bytes", "HTTP/1.1 20", ProxyReply::Insufficient, ""},
        {"line end within 12 bytes", "HTTP/1.1 2\r\n", ProxyReply::Established, "2"},
        {"nothing", "", ProxyReply::Insufficient, ""},
        {"no blank at offset 8", "HTTP/1.1-200 OK\r\n", ProxyReply::Incorrect, ""},
        {"short version", "HTTP/1 200 OK\r\n", ProxyReply::Incorrect, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The line sits in a read buffer after a NUL, as a line read leaves it.
        std::string buffer = c.line + '\0';
        // Only the line's own size is passed as the length, so the NUL added after it lies outside
        // the count; the embedded-NUL cases therefore show the status ending at the first NUL
        // inside the count.
        const ProxyStatusLine reply =
            JudgeProxyStatusLine(buffer.data(), static_cast<int>(c.line.size()));
        EXPECT_EQ(reply.verdict, c.verdict);
        EXPECT_EQ(reply.status, c.status);
    }
}

TEST(ProxyReply, AFailedReadIsInsufficient)
{
    char line[16] = "HTTP/1.1 200 OK";
    // The buffer holds a complete 200 line, yet each of these lengths must be judged Insufficient;
    // the length, not the buffer, decides.
    for (const int length : {0, -1, -2})
        EXPECT_EQ(JudgeProxyStatusLine(line, length).verdict, ProxyReply::Insufficient) << length;
}

} // namespace
