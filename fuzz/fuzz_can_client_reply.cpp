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
#include <string>
#include <vector>

using namespace eidkd::canproto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One receive into the client's buffer takes at most its size. An exact
    // copy: a read past the block is caught by the sanitizer.
    const size_t received = size > kMessageSize ? kMessageSize : size;
    const std::vector<char> block(data, data + received);
    const char *bytes = block.empty() ? "" : block.data();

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
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string command(text.c_str());
    char buffer[kMessageSize];
    const size_t length = BuildCommand(buffer, sizeof buffer, command.c_str());
    FUZZ_CHECK(length < sizeof buffer && buffer[length] == 0);
    FUZZ_CHECK(length == std::min(kCommandHeaderLength + command.size(), sizeof buffer - 1));
    FUZZ_CHECK(std::memcmp(buffer, szCmdHeader, kCommandHeaderLength) == 0);
    FUZZ_CHECK(std::memcmp(buffer + kCommandHeaderLength, command.data(),
                           length - kCommandHeaderLength) == 0);
    return 0;
}
