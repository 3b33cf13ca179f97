// The parsing of the CAN request protocol's messages.

#include "can_messages.h"

#include "can_protocol.h"

#include <cstdlib>
#include <cstring>

namespace eidkd {
namespace canproto {

namespace {

// The length check comes first, so memcmp never reads past the received bytes; the block need not
// be terminated.
bool BeginsWith(const char *block, std::size_t length, const char *prefix, std::size_t prefixLength)
{
    return length >= prefixLength && std::memcmp(block, prefix, prefixLength) == 0;
}

// Whole-field, case-sensitive match: "PACE" gives Pace, while "pace" or "PACEX" give Other.
CommandName NameOf(const char *text)
{
    if (std::strcmp(text, kPace) == 0)
        return CommandName::Pace;
    if (std::strcmp(text, kCache) == 0)
        return CommandName::Cache;
    if (std::strcmp(text, kSet) == 0)
        return CommandName::Set;
    if (std::strcmp(text, kUiStarted) == 0)
        return CommandName::UiStarted;
    return CommandName::Other;
}

} // namespace

bool IsClientHello(const char *block, std::size_t length)
{
    return length < kMessageSize && BeginsWith(block, length, szHelloClientHeader, kClientHelloLength);
}

bool ParseCommand(char *block, std::size_t length, ClientCommand *command)
{
    // Reset before any check, so a false return leaves the name Other and no fields.
    command->name = CommandName::Other;
    command->fields.clear();
    // At least one byte must follow the header, and a length under 4096 keeps block[length] inside
    // a kMessageSize buffer.
    if (length < kCommandHeaderLength + 1 || length >= kMessageSize
        || !BeginsWith(block, length, szCmdHeader, kCommandHeaderLength))
        return false;
    block[length] = 0;
    // The message carries no zero byte; one that does ends the text there.
    char *save = nullptr;
    const char separators[] = {kFieldSeparator, 0};
    // strtok_r turns each '#' into a zero and skips runs of them: "PACE##6" gives the fields
    // "PACE" and "6".
    for (char *f = strtok_r(block + kCommandHeaderLength, separators, &save); f;
         f = strtok_r(nullptr, separators, &save))
        command->fields.push_back(f);
    // A header followed only by '#' characters yields no field.
    if (command->fields.empty())
        return false;
    command->name = NameOf(command->fields[0]);
    return true;
}

int32_t IntegerField(const char *text)
{
    // Leading digits are read and the rest is ignored: "12ab" gives 12.
    return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

int PaceCanLength(int32_t requested)
{
    // Traced: 0 or -3 gives 6, 10 gives 10, 100 gives 64.
    if (requested <= 0)
        return 6;
    return requested > kMaxCanLengthCap ? kMaxCanLengthCap : static_cast<int>(requested);
}

bool IsServerHello(const char *block, std::size_t length)
{
    // Exactly 20 bytes fail: at least one byte must follow the prefix.
    return length > kServerHelloPrefixLength
           && BeginsWith(block, length, szHelloServerHeader, kServerHelloPrefixLength);
}

bool IsServerReply(const char *block, std::size_t length)
{
    // A header of 21 bytes with no payload is rejected.
    return length > kResponseHeaderLength && length < kMessageSize
           && BeginsWith(block, length, szresponseHeader, kResponseHeaderLength);
}

} // namespace canproto
} // namespace eidkd
