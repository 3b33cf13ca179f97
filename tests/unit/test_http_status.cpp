/*
 * Tests IsHttpTooManyRequestsResponse, which reads the start of a reply for an HTTP status line
 * and answers whether its code is 429. The out-parameter line starts each case as "stale", so
 * every case shows that it is overwritten: with the status line, up to its line-end bytes and at
 * most 512 bytes, whenever a status line is found, whatever its code, and with an empty string
 * otherwise.
 */
#include "http_status.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char *name;
    std::string reply;
    bool tooMany;
    std::string statusLine;
};

TEST(HttpStatus, RecognisesStatus429AndReportsTheStatusLine)
{
    // 600 x's push the line past 512 bytes, so only its first 512 are reported.
    const std::string longLine = "HTTP/1.1 429 " + std::string(600, 'x') + "\r\n";
    const Case cases[] = {
        {"429 with headers", "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 5\r\n\r\n", true,
         "HTTP/1.1 429 Too Many Requests"},
        {"200 sets the line", "HTTP/1.1 200 OK\r\n", false, "HTTP/1.1 200 OK"},
        {"no line end", "HTTP/1.1 429", true, "HTTP/1.1 429"},
        {"run of spaces", "HTTP/1.0   429 Slow down\n", true, "HTTP/1.0   429 Slow down"},
        {"several line-end bytes", "HTTP/1.1 429 X\r\r\n", true, "HTTP/1.1 429 X"},
        {"first three digits count", "HTTP/1.1 4290 X\r\n", true, "HTTP/1.1 4290 X"},
        {"line cut at 512 bytes", longLine, true, longLine.substr(0, 512)},
        {"503", "HTTP/1.1 503 Service Unavailable\r\n", false, "HTTP/1.1 503 Service Unavailable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = "stale";
        const Bytes reply = Text(c.reply);
        EXPECT_EQ(IsHttpTooManyRequestsResponse(Data(reply), static_cast<int>(reply.size()), line),
                  c.tooMany);
        EXPECT_EQ(line, c.statusLine);
    }
}

TEST(HttpStatus, RefusesWhatIsNotAStatusLine)
{
    // A binary frame of the provisioning protocol, which must not pass for HTTP.
    const Bytes frame = Hex("00000001 0000000c 00000004 00000008 00000001");
    // Twelve bytes before the line end, as in "HTTP/1.1 429", is the least that passes; a shorter
    // reply or line fails even when it holds a code.
    const Case cases[] = {
        {"11 bytes", "HTTP/1.1 42", false, ""},
        {"12 bytes of which 11 before the line end", "HTTP/1.1 42\n", false, ""},
        {"11-byte line with a code", "HTTP/ 429 x\r\n", false, ""},
        {"not HTTP", "HTTX/1.1 429 Too Many Requests\r\n", false, ""},
        {"lower case", "http/1.1 429 Too Many Requests\r\n", false, ""},
        {"no space", "HTTP/1.1_429_Too_Many\r\n", false, ""},
        {"code not digits", "HTTP/1.1 4x9 Too Many\r\n", false, ""},
        {"fewer than three bytes after the spaces", "HTTP/1.1    42\r\n", false, ""},
        {"line feed early", "HTTP/1.1\n429 Too Many Requests\r\n", false, ""},
        {"status in a later line", "HTTP/1.1 abc\r\nHTTP/1.1 429 x\r\n", false, ""},
        {"protocol frame", std::string(frame.begin(), frame.end()), false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = "stale";
        const Bytes reply = Text(c.reply);
        EXPECT_EQ(IsHttpTooManyRequestsResponse(Data(reply), static_cast<int>(reply.size()), line),
                  c.tooMany);
        EXPECT_EQ(line, c.statusLine);
    }

    // Only the given length counts, whatever follows in memory.
    const Bytes reply = Text("HTTP/1.1 429 Too Many Requests\r\n");
    std::string line = "stale";
    // With length 11 the reply reads "HTTP/1.1 42" and fails; with 12 it reads "HTTP/1.1 429" and
    // passes, though more bytes follow in the buffer.
    EXPECT_FALSE(IsHttpTooManyRequestsResponse(reply.data(), 11, line));
    EXPECT_TRUE(IsHttpTooManyRequestsResponse(reply.data(), 12, line));
    EXPECT_EQ(line, "HTTP/1.1 429");
    EXPECT_FALSE(IsHttpTooManyRequestsResponse(reply.data(), -1, line));
    EXPECT_FALSE(IsHttpTooManyRequestsResponse(nullptr, 40, line));
    EXPECT_EQ(line, "");
}

} // namespace
