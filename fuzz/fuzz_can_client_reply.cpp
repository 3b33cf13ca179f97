// eidKdUIClient's side of the CAN request protocol on arbitrary bytes: the
// checks of the server's hello and of a reply on the block as received, and
// the command block built around a text.
#include "can_client.h"
#include "can_messages.h"
#include "can_protocol.h"
#include "fuzz_check.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace eidkd::canproto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One receive into the client's buffer takes at most its size; the
    // checks read the fuzzer's own exact-size block, so a read past it is
    // caught by the sanitizer.
    const size_t received = size > kMessageSize ? kMessageSize : size;
    const char *bytes = size > 0 ? reinterpret_cast<const char *>(data) : "";

    const bool hello = IsServerHello(bytes, received);
    FUZZ_CHECK(hello == (received > kServerHelloPrefixLength
                         && std::memcmp(bytes, szHelloServerHeader, kServerHelloPrefixLength) == 0));
    const bool reply = IsServerReply(bytes, received);
    FUZZ_CHECK(reply == (received > kResponseHeaderLength && received < kMessageSize
                         && std::memcmp(bytes, szresponseHeader, kResponseHeaderLength) == 0));
    // The two headers differ within their first 20 bytes.
    FUZZ_CHECK(!(hello && reply));

    // The same bytes, up to a zero byte, as the text of a command: the block
    // is the header and as much of the text as fits, and stays terminated.
    static char command[kMessageSize + 1];
    std::memcpy(command, bytes, received);
    command[received] = 0;
    const size_t commandLength = std::strlen(command);
    static char buffer[kMessageSize];
    const size_t length = BuildCommand(buffer, sizeof buffer, command);
    FUZZ_CHECK(length < sizeof buffer && buffer[length] == 0);
    FUZZ_CHECK(length == std::min(kCommandHeaderLength + commandLength, sizeof buffer - 1));
    FUZZ_CHECK(std::memcmp(buffer, szCmdHeader, kCommandHeaderLength) == 0);
    FUZZ_CHECK(std::memcmp(buffer + kCommandHeaderLength, command, length - kCommandHeaderLength)
               == 0);
    return 0;
}
