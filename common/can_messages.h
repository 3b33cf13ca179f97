// The parsing of the CAN request protocol's messages, free of sockets and of
// the toolkit: what the server reads from a client (the hello and a command)
// and what a client reads from the server (the hello and a reply). The texts
// themselves are in can_protocol.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace eidkd {
namespace canproto {

// ---------------------------------------------------------------------------
// Server side

// A client's hello: 20 to 4095 bytes that begin with the hello text; the rest
// is ignored.
bool IsClientHello(const char *block, std::size_t length);

enum class CommandName { Pace, Cache, Set, UiStarted, Other };

// One command as the server reads it. The texts point into the block that was
// parsed and live as long as it does.
struct ClientCommand {
    CommandName name = CommandName::Other;
    std::vector<const char *> fields; // the non-empty fields, the name first

    // The field at `index` after the name's (1 is the first), or null.
    const char *Field(std::size_t index) const
    {
        return index < fields.size() ? fields[index] : nullptr;
    }
};

// Parses a command block in place: `length` received bytes in a buffer of at
// least length + 1 bytes. The block must be 21 to 4095 bytes long and begin
// with the command header; the text after it is cut at every '#' into fields,
// and empty fields are skipped. False when the block is not a command or has
// no field.
bool ParseCommand(char *block, std::size_t length, ClientCommand *command);

// An integer field: a decimal number as strtol reads it in base 10, held as a
// 32-bit signed value; text that is not a number reads as 0.
int32_t IntegerField(const char *text);

// The largest CAN length a PACE request may ask for. A CAN has 6 digits; a
// larger maximum buys nothing and is cut to this, so the buffer it sizes
// stays small.
constexpr int kMaxCanLengthCap = 64;

// The maximum CAN length of a PACE request's length field: 6 when the value
// is 0 or negative, at most kMaxCanLengthCap.
int PaceCanLength(int32_t requested);

// ---------------------------------------------------------------------------
// Client side

// The server's hello as a client checks it: more than 20 bytes, of which the
// first 20 are "eidKDUI Server Hello" (the version after them is not read).
bool IsServerHello(const char *block, std::size_t length);

// A reply to a command: 22 to 4095 bytes that begin with the response
// header. The payload is not otherwise examined.
bool IsServerReply(const char *block, std::size_t length);

} // namespace canproto
} // namespace eidkd
